// The window's WebKit settings, the web context's caching and the environment set before GTK
// starts.
#include "shell/gtk/web_settings.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>
#include <string>

namespace trovela::gtk {
namespace {

constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";

// The window process draws nothing with GL: the web process sends its pages as plain shared
// memory images, which GTK copies to the screen. WebKit still opens an EGL display here at the
// first load, and with Mesa that costs the whole software renderer and LLVM: 9 MB of relocated
// pages of this process's own and a share of 36 MB of code. The EGL dispatch library reads its
// list of drivers once, at the first EGL call of the process: making that call here with an
// empty list leaves this process without a driver, and WebKit goes on without the display.
// The variable is gone again before any WebKit process starts, so the web process, which does
// need EGL, loads its driver as always.
// A driver list the user set is kept, and so is EGL when the user turned GL back on for GTK or
// the DMA-BUF renderer (which does draw with EGL here).
void keep_egl_driver_out_of_window_process() {
  if (g_getenv(kEglVendorFiles) != nullptr || g_getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr ||
      g_strcmp0(g_getenv("GDK_GL"), "disable") != 0 ||
      g_strcmp0(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1") != 0) {
    return;
  }
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (egl == nullptr) return;
  using QueryString = const char* (*)(void* display, std::int32_t name);
  const auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"));
  if (query == nullptr) return;
  constexpr std::int32_t kEglExtensions = 0x3055;
  g_setenv(kEglVendorFiles, "/dev/null", TRUE);
  query(nullptr, kEglExtensions);
  g_unsetenv(kEglVendorFiles);
  // The library stays loaded for the life of the process, with the empty list it has read.
}

// glibc keeps freed memory at the top of the heap until it passes a threshold that grows with
// the largest block freed so far, so a process that once freed a large buffer keeps holding
// about as much again. A fixed threshold returns it; glibc reads it from the environment at
// the start of each WebKit process, and this process, already started, is told directly.
void return_freed_heap() {
  constexpr int kTrimThreshold = 128 * 1024;
  if (g_getenv("MALLOC_TRIM_THRESHOLD_") != nullptr) return;
  g_setenv("MALLOC_TRIM_THRESHOLD_", std::to_string(kTrimThreshold).c_str(), TRUE);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace

void prepare_web_environment() {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  keep_egl_driver_out_of_window_process();
  return_freed_heap();
}

WebKitSettings* lean_web_settings() {
  WebKitSettings* settings = webkit_settings_new();
  // Without a GPU, WebKit's GL paths run on Mesa's software renderer: twice the memory of the
  // non-composited path, and no page of ours or of the server's draws with WebGL.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  return settings;
}

void configure_lean_context(WebKitWebContext* context) {
  // The document-viewer model keeps no back-forward page cache and the smallest memory cache;
  // the window shows one page at a time, and going back simply loads the page again.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

}  // namespace trovela::gtk
