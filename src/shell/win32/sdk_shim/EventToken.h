// WebView2.h includes "EventToken.h"; MinGW-w64 ships the same header as <eventtoken.h>, and a
// case-sensitive file system does not find one under the other's name.
#pragma once
#include <eventtoken.h>
