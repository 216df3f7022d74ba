// The sandbox failure screen: a plain GTK window with a heading, the failure, the remedy and a
// Close button.
#include "shell/gtk/sandbox_screen.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <vector>

#include "platform/log.h"
#include "shell/gtk/sandbox_probe.h"
#include "shell/gtk/signal_guard.h"

namespace trovela::gtk {
namespace {

constexpr const char* kTitle = "Trovela cannot start";

// The failure carries bubblewrap's own output, so it is escaped before it goes between the tags:
// "a<b & c" becomes "a&lt;b &amp; c". Raw, such a character would make Pango reject the whole
// markup and the label would show none of the text.
std::string remedy_text(const std::string& failure) {
  gchar* escaped = g_markup_escape_text(failure.c_str(), -1);
  std::string text =
      "<span size='xx-large' weight='bold'>Trovela cannot start on this computer</span>\n\n"
      "<span size='large'>The sandbox that keeps web pages apart from the system could not "
      "start:\n<tt>" +
      std::string(escaped) +
      "</tt>\n\n"
      "An administrator can fix this:\n"
      " • on Ubuntu, load the launcher's AppArmor profile:\n"
      "   <tt>sudo apparmor_parser -r /etc/apparmor.d/trovela</tt>\n"
      " • elsewhere, allow unprivileged user namespaces\n"
      "   (<tt>sysctl kernel.unprivileged_userns_clone=1</tt>), or run the launcher outside a\n"
      "   container that forbids them.\n\n"
      "Then start Trovela again.</span>";
  g_free(escaped);
  return text;
}

// GLib calls this from the main loop, not inside the raw signal handler, so GTK calls are allowed
// here. Continuing keeps the source's id valid for the g_source_remove after the loop.
gboolean on_signal(gpointer /*data*/) {
  return guarded<gboolean>("signal handler", G_SOURCE_CONTINUE, [&]() -> gboolean {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  });
}

// TRUE stops GTK's default answer, which destroys the window; show_sandbox_failure destroys it
// itself once the loop has ended.
gboolean on_delete(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer /*data*/) {
  return guarded<gboolean>("close request handler", TRUE, [&]() -> gboolean {
    gtk_main_quit();
    return TRUE;
  });
}

}  // namespace

int show_sandbox_failure(const std::string& failure) {
  log_line(sandbox_failure_line(failure));
  // Unlike gtk_init, this returns when no display opens instead of ending the process, so the
  // caller still gets the status.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return kSandboxUnavailableStatus;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_fullscreen(GTK_WINDOW(window));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), remedy_text(failure).c_str());
  GtkWidget* close = gtk_button_new_with_label("Close");
  gtk_widget_set_halign(close, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  // The button, the desktop's close and the session's end (a termination signal) all end it.
  g_signal_connect(close, "clicked", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  std::vector<guint> sources;
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    // Replaces the signal's default action, which would kill the process before the status could
    // be returned.
    sources.push_back(g_unix_signal_add(signal, &on_signal, nullptr));
  }
  gtk_widget_show_all(window);
  // The window has no title bar, so the focus lets a keyboard alone press Close.
  gtk_widget_grab_focus(close);
  gtk_main();
  // Left attached, a later signal would call gtk_main_quit with this loop already gone.
  for (const guint source : sources) g_source_remove(source);
  // GTK keeps its own reference to a toplevel window until it is destroyed; the box, label and
  // button go with it.
  gtk_widget_destroy(window);
  return kSandboxUnavailableStatus;
}

}  // namespace trovela::gtk
