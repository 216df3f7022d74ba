// Why trovela.exe cannot show the application, in the words the user is given: the loader DLL
// missing from the program's folder, no WebView2 Runtime installed, or a build without the web
// view. One file per kind of build (CMake picks it), so the executable names no SDK itself.
#pragma once
#include <string>

namespace trovela::win32 {

std::string why_no_web_view();

}  // namespace trovela::win32
