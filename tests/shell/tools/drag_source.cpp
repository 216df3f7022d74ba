// Another program on the desktop for the window tests: a small window from which a file can be
// dragged (text/uri-list), as from a file manager.
// Usage: shell_drag_source <uri> <file written once the drag has begun>
#include <gtk/gtk.h>

#include <cstdio>

namespace {
const char* dragged_uri = nullptr;
const char* begun_file = nullptr;

void on_drag_data_get(GtkWidget* /*widget*/, GdkDragContext* /*context*/, GtkSelectionData* data,
                      guint /*info*/, guint /*time*/, gpointer /*unused*/) {
  gchar* uris[] = {const_cast<gchar*>(dragged_uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void on_drag_begin(GtkWidget* /*widget*/, GdkDragContext* /*context*/, gpointer /*unused*/) {
  if (FILE* file = std::fopen(begun_file, "w")) {
    std::fputs("begun\n", file);
    std::fclose(file);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: shell_drag_source <uri> <begun-file>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  dragged_uri = argv[1];
  begun_file = argv[2];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "trovela drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
  gtk_window_move(GTK_WINDOW(window), 1100, 100);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry uri_list = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
