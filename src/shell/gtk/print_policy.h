// Printing from the web view: the trusted server's pages print a receipt at once on the
// system's default printer (or in the print dialog, when the shop chose it or there is no
// default printer); every other page's window.print() is refused. GTK thread only.
#pragma once
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>

#include "shell/gtk/page_size.h"
#include "shell/gtk/page_trust.h"

namespace trovela::gtk {

class PrintPolicy {
 public:
  // `trust` names the trusted server (it must outlive this policy); `dialog_chosen` is asked at
  // every print whether the shop wants the dialog anyway.
  PrintPolicy(const PageTrust& trust, std::function<bool()> dialog_chosen);
  ~PrintPolicy() = default;
  PrintPolicy(const PrintPolicy&) = delete;
  PrintPolicy& operator=(const PrintPolicy&) = delete;

  // Handles the view's prints from now on; the view must outlive the handler or see disconnect
  // first. A print still looking for its printer at disconnect is dropped.
  void connect(WebKitWebView* view);
  void disconnect();

 private:
  struct Lookup;
  // On the GTK thread, in window.print()'s turn: decides and returns TRUE (WebKit's own dialog
  // never runs).
  static gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, PrintPolicy* self);
  // After the default-printer lookup and the reading of the page's @page size, or their time
  // limit: prints, or shows the dialog.
  void go_on(const std::shared_ptr<Lookup>& lookup);
  void show_dialog(WebKitPrintOperation* operation, const char* why);
  static void print_at_once(WebKitPrintOperation* operation, GtkPrinter* printer,
                            const std::optional<PageSize>& page_size);

  const PageTrust& _trust;
  const std::function<bool()> _dialog_chosen;
  WebKitWebView* _view = nullptr;  // not owned
  // Lives as long as the connection: a lookup that outlives it finds it gone.
  std::shared_ptr<PrintPolicy*> _alive;
};

}  // namespace trovela::gtk
