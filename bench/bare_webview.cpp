// The smallest GTK + WebKitGTK program that shows a page full screen, with WebKit's defaults:
// the floor against which road_bench.sh measures the launcher's start-up. It prints "start"
// first thing and "loaded" when the page has loaded; the benchmark notes when each line comes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {
void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*data*/) {
  static bool loaded = false;
  if (event != WEBKIT_LOAD_FINISHED || loaded) return;
  loaded = true;
  std::puts("loaded");
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  std::puts("start");
  std::fflush(stdout);
  if (argc != 2) {
    std::fputs("usage: bare_webview URI\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_window_fullscreen(GTK_WINDOW(window));
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
