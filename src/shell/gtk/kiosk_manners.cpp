// The kiosk manners' signal handlers: the zoom held at 1.0, pinches and further fingers held
// back, foreign drags refused.
#include "shell/gtk/kiosk_manners.h"
#include "shell/gtk/signal_guard.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace trovela::gtk {

void KioskManners::connect(WebKitWebView* view) {
  _view = view;
  g_signal_connect(_view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), this);
  g_signal_connect(_view, "event", G_CALLBACK(on_view_event), this);
  g_signal_connect(_view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(_view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(_view, "drag-leave", G_CALLBACK(on_drag_leave), this);
}

void KioskManners::disconnect() {
  if (_view != nullptr) g_signal_handlers_disconnect_by_data(_view, this);
  _view = nullptr;
}

// WebKit binds no zoom keys and no Ctrl+wheel of its own; the page zoom stays 1.0 whatever asks
// for another, and the pinch gestures (touchpad, two fingers on a touch screen) that WebKit turns
// into a page scale never reach it.
void KioskManners::on_zoom_changed(WebKitWebView* view, GParamSpec* /*property*/,
                                   KioskManners* /*self*/) {
  guarded("zoom handler", [&] {
    if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
  });
}

gboolean KioskManners::on_view_event(GtkWidget* /*widget*/, GdkEvent* event, KioskManners* self) {
  return guarded<gboolean>("touch handler", FALSE, [&]() -> gboolean {
    switch (event->type) {
      case GDK_TOUCHPAD_PINCH:
        return TRUE;
      case GDK_TOUCH_BEGIN:
      case GDK_TOUCH_UPDATE:
      case GDK_TOUCH_END:
      case GDK_TOUCH_CANCEL:
        return self->filter_touch(event) ? TRUE : FALSE;
      default:
        return FALSE;
    }
  });
}

// True for the events of every finger but the first. A first finger that has been silent for
// a long while counts as gone (a lost end event must not hold back every later touch).
bool KioskManners::filter_touch(const GdkEvent* event) {
  constexpr gint64 kSilentFingerUs = gint64{5} * G_USEC_PER_SEC;
  GdkEventSequence* sequence = event->touch.sequence;
  const gint64 now = g_get_monotonic_time();
  auto held = std::find(_held_back_touches.begin(), _held_back_touches.end(), sequence);
  const bool ends = event->type == GDK_TOUCH_END || event->type == GDK_TOUCH_CANCEL;
  if (held != _held_back_touches.end()) {
    if (ends) _held_back_touches.erase(held);
    return true;
  }
  if (event->type == GDK_TOUCH_BEGIN) {
    if (_first_touch != nullptr && now - _first_touch_seen_us < kSilentFingerUs) {
      _held_back_touches.push_back(sequence);
      return true;
    }
    _first_touch = sequence;
  }
  if (sequence == _first_touch) {
    _first_touch_seen_us = now;
    if (ends) _first_touch = nullptr;
  }
  return false;
}

// Drags of other programs (a file from the file manager) find no drop target: WebKit would load
// a dropped file or address in place of the application. Drags within the page keep working.
namespace {
bool foreign_drag(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr;
}
}  // namespace

gboolean KioskManners::on_drag_motion(GtkWidget* /*widget*/, GdkDragContext* context, gint /*x*/,
                                      gint /*y*/, guint time, KioskManners* /*self*/) {
  return guarded<gboolean>("drag handler", FALSE, [&]() -> gboolean {
    if (!foreign_drag(context)) return FALSE;
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;
  });
}

gboolean KioskManners::on_drag_drop(GtkWidget* /*widget*/, GdkDragContext* context, gint /*x*/,
                                    gint /*y*/, guint time, KioskManners* /*self*/) {
  return guarded<gboolean>("drop handler", FALSE, [&]() -> gboolean {
    if (!foreign_drag(context)) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  });
}

void KioskManners::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint /*time*/,
                                 KioskManners* /*self*/) {
  guarded("drag handler", [&] {
    if (foreign_drag(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
  });
}

}  // namespace trovela::gtk
