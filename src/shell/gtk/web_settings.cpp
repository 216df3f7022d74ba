// The window's WebKit settings, the web context's caching and the environment set before GTK
// starts.
#include "shell/gtk/web_settings.h"

namespace trovela::gtk {

void prepare_web_environment() {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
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
