# The WebView2 SDK for the Windows build: the NuGet package Microsoft.Web.WebView2 that
# scripts/fetch-webview2-sdk.sh fetched and checked (its version is read from that script, so it
# is pinned in one place). Sets TROVELA_WEBVIEW2 (ON when the SDK is there), the interface
# target trovela_webview2_sdk (its headers), and TROVELA_WEBVIEW2_LOADER_DLL (the x64 loader
# that ships beside trovela.exe). Without the SDK the Windows build has no web view.
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/fetch-webview2-sdk.sh" _webview2_version_line
     REGEX "^readonly version=")
string(REGEX REPLACE "^readonly version=" "" TROVELA_WEBVIEW2_VERSION "${_webview2_version_line}")
set(TROVELA_WEBVIEW2_SDK
    "${PROJECT_SOURCE_DIR}/build/nuget/microsoft.web.webview2/${TROVELA_WEBVIEW2_VERSION}"
    CACHE PATH "The unpacked Microsoft.Web.WebView2 package")

set(TROVELA_WEBVIEW2 OFF)
set(TROVELA_WEBVIEW2_LOADER_DLL "")
set(_webview2_native "${TROVELA_WEBVIEW2_SDK}/build/native")
if(EXISTS "${_webview2_native}/include/WebView2.h" AND EXISTS "${_webview2_native}/x64/WebView2Loader.dll")
  set(TROVELA_WEBVIEW2 ON)
  set(TROVELA_WEBVIEW2_LOADER_DLL "${_webview2_native}/x64/WebView2Loader.dll")
  add_library(trovela_webview2_sdk INTERFACE)
  # The shim folder first: it answers the header's "EventToken.h" (see the shim). The loader is
  # loaded at run time (LoadLibraryExW), so nothing links against its import library; -luuid
  # gives IID_IUnknown and the other system interface ids.
  target_include_directories(trovela_webview2_sdk SYSTEM INTERFACE
                             "${PROJECT_SOURCE_DIR}/src/shell/win32/sdk_shim" "${_webview2_native}/include")
  target_link_libraries(trovela_webview2_sdk INTERFACE uuid ole32 oleaut32)
  message(STATUS "WebView2 SDK ${TROVELA_WEBVIEW2_VERSION}: ${TROVELA_WEBVIEW2_SDK}")
else()
  message(STATUS "No WebView2 SDK in ${TROVELA_WEBVIEW2_SDK} (scripts/fetch-webview2-sdk.sh): "
                 "the Windows build has no web view")
endif()
