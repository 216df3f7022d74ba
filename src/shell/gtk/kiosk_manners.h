// Kiosk manners of the web view: the page stays at its own scale (no zoom, no pinch, one finger
// at a time) and drags from other programs find no drop target. GTK thread only.
#pragma once
#include <webkit2/webkit2.h>

#include <vector>

namespace trovela::gtk {

class KioskManners {
 public:
  KioskManners() = default;
  KioskManners(const KioskManners&) = delete;
  KioskManners& operator=(const KioskManners&) = delete;

  // Connects the handlers to the view, which must outlive them or see disconnect first.
  void connect(WebKitWebView* view);
  void disconnect();

 private:
  // Signal handlers, on the GTK thread.
  static void on_zoom_changed(WebKitWebView* view, GParamSpec* property, KioskManners* self);
  static gboolean on_view_event(GtkWidget* widget, GdkEvent* event, KioskManners* self);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, KioskManners* self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, KioskManners* self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time,
                            KioskManners* self);
  bool filter_touch(const GdkEvent* event);

  WebKitWebView* _view = nullptr;  // not owned
  // Touch sequences on the view: the first finger, and the further ones held back so that no
  // two-finger gesture (pinch zoom) reaches the page.
  GdkEventSequence* _first_touch = nullptr;
  gint64 _first_touch_seen_us = 0;
  std::vector<GdkEventSequence*> _held_back_touches;
};

}  // namespace trovela::gtk
