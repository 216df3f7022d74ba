// What WebKit is asked to keep in memory and to start: the one place for the window's WebKit
// settings and for the web context's caching, so that a small till carries no more than the
// launcher's pages and the server's application need.
#pragma once
#include <webkit2/webkit2.h>

namespace trovela::gtk {

// Before GTK starts: keeps GTK and WebKit from setting up GL that nothing draws with. GTK's own
// GL (GLX on X11) would load and start Mesa's software renderer once more, and WebKit's DMA-BUF
// renderer probes the GL device before it starts the web process; with hardware acceleration
// off, neither is used, on X11 or Wayland. Also leaves this process without an EGL driver
// (it never draws with GL; the web process still gets its own) and gives glibc a fixed trim
// threshold, so that freed heap goes back to the system. Inherited by WebKit's processes; a
// value the user set is kept.
void prepare_web_environment();

// New settings for the one web view: no GPU paths (software GL would only cost memory), no
// developer tools, no scripted pop-ups.
WebKitSettings* lean_web_settings();

// One application at a time, no browsing history worth caching: the smallest cache model.
void configure_lean_context(WebKitWebContext* context);

}  // namespace trovela::gtk
