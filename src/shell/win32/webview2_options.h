// The web view's environment options: the SDK's own options class needs WRL, which MinGW lacks,
// so this is a small COM object of ours implementing ICoreWebView2EnvironmentOptions. No extra
// browser arguments ever (none that turns certificate checks off), no single sign-on with the
// Windows account, and the runtime version this SDK was made for.
#pragma once
#include <windows.h>

#include <WebView2.h>

#include "shell/win32/com_callback.h"

namespace trovela::win32 {

// The runtime version the SDK's headers were made for (its CORE_WEBVIEW_TARGET_PRODUCT_VERSION).
inline constexpr const wchar_t* kTargetRuntimeVersion = L"131.0.2903.40";

ComRef<ICoreWebView2EnvironmentOptions> make_environment_options();

}  // namespace trovela::win32
