// Receipts: window.print() of the trusted server's pages goes to the default printer without a
// dialog, or to the print dialog above the kiosk window; other pages print nothing.
#include "shell/gtk/print_policy.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "platform/log.h"
#include "shell/gtk/bridge_scripts.h"
#include "shell/gtk/page_size.h"
#include "shell/gtk/signal_guard.h"

namespace trovela::gtk {
namespace {

// The print service answers a local printer list in well under a second; one that does not
// answer at all must not cost the receipt, so the dialog opens after this long.
constexpr guint kPrinterLookupLimitMs = 5000;

// The value of the last `size` descriptor of the page's @page rules that apply in print, or an
// empty text. Run in the launcher's world, where the page's own script cannot stand in for the
// style sheet objects; style sheets of other origins cannot be read and count for nothing.
constexpr const char* kPageSizeScript = R"js((function () {
  var size = '';
  var forPrint = function (media) {
    return !media || !media.mediaText || /\b(print|all)\b/i.test(media.mediaText);
  };
  var walk = function (rules) {
    for (var i = 0; i < rules.length; i++) {
      var rule = rules[i];
      if (rule.type === 6 && !rule.selectorText) {
        var value = rule.style.getPropertyValue('size');
        if (value) size = value;
      } else if (rule.type === 4 && forPrint(rule.media)) {
        walk(rule.cssRules);
      }
    }
  };
  for (var s = 0; s < document.styleSheets.length; s++) {
    var sheet = document.styleSheets[s];
    if (!forPrint(sheet.media)) continue;
    var rules = null;
    try { rules = sheet.cssRules; } catch (e) { rules = null; }
    if (rules) walk(rules);
  }
  return size;
})())js";

std::string text_or(const char* text, const char* fallback) {
  return text != nullptr && *text != '\0' ? text : fallback;
}

// What the log says of one print: its document and the printer it went to. Kept on the print
// operation itself, so that it lives exactly as long as the print.
struct Job {
  std::string title;
  std::string paper;  // when chosen here: " (paper: <name>)"
};

void on_print_failed(WebKitPrintOperation* operation, GError* error, gpointer /*data*/) {
  guarded("print failure handler", [&] {
    GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation);
    const auto* job =
        static_cast<const Job*>(g_object_get_data(G_OBJECT(operation), "trovela-job"));
    log_line(
        "[Print] ❌ Job \"" + (job != nullptr ? job->title : std::string()) + "\" on printer " +
        text_or(settings != nullptr ? gtk_print_settings_get_printer(settings) : nullptr, "?") +
        " failed: " + text_or(error != nullptr ? error->message : nullptr, "unknown error"));
    g_object_set_data(G_OBJECT(operation), "trovela-failed", GINT_TO_POINTER(1));
  });
}

// Runs last for every print that started; drops the hold taken when it was started.
void on_print_finished(WebKitPrintOperation* operation, gpointer /*data*/) {
  guarded("print end handler", [&] {
    if (g_object_get_data(G_OBJECT(operation), "trovela-failed") == nullptr) {
      GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation);
      const auto* job =
          static_cast<const Job*>(g_object_get_data(G_OBJECT(operation), "trovela-job"));
      log_line(
          "[Print] ✅ Job \"" + (job != nullptr ? job->title : std::string()) +
          "\" sent to printer " +
          text_or(settings != nullptr ? gtk_print_settings_get_printer(settings) : nullptr, "?") +
          (job != nullptr ? job->paper : std::string()));
    }
    g_object_unref(operation);
  });
}

// Holds the operation until its "finished", and names the job for the log.
void follow(WebKitPrintOperation* operation, const std::string& title) {
  g_object_ref(operation);
  g_object_set_data_full(G_OBJECT(operation), "trovela-job", new Job{title, {}},
                         [](gpointer job) { delete static_cast<Job*>(job); });
  g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), nullptr);
  g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), nullptr);
}

}  // namespace

// One window.print() waiting for the default printer. Shared by the printer enumeration and
// the time limit; whichever ends first decides, the other finds it decided.
struct PrintPolicy::Lookup {
  std::weak_ptr<PrintPolicy*> policy;
  WebKitPrintOperation* operation = nullptr;  // held
  std::string title;
  GtkPrinter* printer = nullptr;      // the default printer, held once found
  std::optional<PageSize> page_size;  // the page's @page size, once read
  bool printers_listed = false;
  bool page_size_read = false;
  bool decided = false;
  guint time_limit = 0;

  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (printer != nullptr) g_object_unref(printer);
    if (operation != nullptr) g_object_unref(operation);
  }

  // Goes on once both the printers and the page's paper are known.
  static void step(const std::shared_ptr<Lookup>& lookup) {
    if (lookup->printers_listed && lookup->page_size_read) finish(lookup);
  }

  static void finish(const std::shared_ptr<Lookup>& lookup) {
    if (lookup->decided) return;
    lookup->decided = true;
    if (lookup->time_limit != 0) {
      const guint source = std::exchange(lookup->time_limit, 0U);
      g_source_remove(source);
    }
    if (const auto alive = lookup->policy.lock(); alive && *alive != nullptr) {
      (*alive)->go_on(lookup);
    }
  }
};

PrintPolicy::PrintPolicy(const PageTrust& trust, std::function<bool()> dialog_chosen)
    : _trust(trust), _dialog_chosen(std::move(dialog_chosen)) {}

void PrintPolicy::connect(WebKitWebView* view) {
  _view = view;
  _alive = std::make_shared<PrintPolicy*>(this);
  g_signal_connect(view, "print", G_CALLBACK(on_print), this);
}

void PrintPolicy::disconnect() {
  if (_view != nullptr) g_signal_handlers_disconnect_by_data(_view, this);
  _view = nullptr;
  if (_alive) *_alive = nullptr;
  _alive.reset();
}

gboolean PrintPolicy::on_print(WebKitWebView* view, WebKitPrintOperation* operation,
                               PrintPolicy* self) {
  return guarded<gboolean>("print handler", TRUE, [&]() -> gboolean {
    const char* shown = webkit_web_view_get_uri(view);
    if (shown == nullptr || !self->_trust.server || !is_server_uri(shown, *self->_trust.server)) {
      log_line(std::string("[Print] Print of a page other than the server's refused: ") +
               text_or(shown, ""));
      return TRUE;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->policy = self->_alive;
    lookup->operation = WEBKIT_PRINT_OPERATION(g_object_ref(operation));
    lookup->title = text_or(webkit_web_view_get_title(view), shown);
    if (self->_dialog_chosen && self->_dialog_chosen()) {
      // Shown once WebKit has finished this print request, so that the page goes on drawing
      // behind the dialog.
      lookup->decided = true;
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            return guarded<gboolean>("print dialog start", G_SOURCE_REMOVE, [&]() -> gboolean {
              const auto& held = *static_cast<std::shared_ptr<Lookup>*>(data);
              if (const auto alive = held->policy.lock(); alive && *alive != nullptr) {
                follow(held->operation, held->title);
                (*alive)->show_dialog(held->operation, "the shop chose the print dialog");
              }
              return G_SOURCE_REMOVE;
            });
          },
          new std::shared_ptr<Lookup>(lookup),
          [](gpointer data) { delete static_cast<std::shared_ptr<Lookup>*>(data); });
      return TRUE;
    }
    // The print service is asked without waiting: the page and the window go on meanwhile.
    lookup->time_limit = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPrinterLookupLimitMs,
        [](gpointer data) -> gboolean {
          return guarded<gboolean>("printer lookup limit", G_SOURCE_REMOVE, [&]() -> gboolean {
            const auto held = *static_cast<std::shared_ptr<Lookup>*>(data);
            held->time_limit = 0;
            Lookup::finish(held);
            return G_SOURCE_REMOVE;
          });
        },
        new std::shared_ptr<Lookup>(lookup),
        [](gpointer data) { delete static_cast<std::shared_ptr<Lookup>*>(data); });
    gtk_enumerate_printers(
        [](GtkPrinter* printer, gpointer data) -> gboolean {
          return guarded<gboolean>("printer list handler", TRUE, [&]() -> gboolean {
            const auto& held = *static_cast<std::shared_ptr<Lookup>*>(data);
            if (held->decided || !gtk_printer_is_default(printer)) return held->decided;
            held->printer = GTK_PRINTER(g_object_ref(printer));
            return TRUE;  // no need to hear of further printers
          });
        },
        new std::shared_ptr<Lookup>(lookup),
        [](gpointer data) {
          guarded("printer list end", [&] {
            // The enumeration is over (every printer heard of, or the default found).
            const std::shared_ptr<Lookup> held = *static_cast<std::shared_ptr<Lookup>*>(data);
            delete static_cast<std::shared_ptr<Lookup>*>(data);
            held->printers_listed = true;
            Lookup::step(held);
          });
        },
        FALSE);
    webkit_web_view_evaluate_javascript(
        view, kPageSizeScript, -1, kLauncherWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          guarded("page size reader", [&] {
            const std::unique_ptr<std::shared_ptr<Lookup>> held(
                static_cast<std::shared_ptr<Lookup>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            g_clear_error(&error);
            if (value != nullptr) {
              if (jsc_value_is_string(value)) {
                gchar* text = jsc_value_to_string(value);
                (*held)->page_size = parse_page_size(text != nullptr ? text : "");
                g_free(text);
              }
              g_object_unref(value);
            }
            (*held)->page_size_read = true;
            Lookup::step(*held);
          });
        },
        new std::shared_ptr<Lookup>(lookup));
    return TRUE;
  });
}

void PrintPolicy::go_on(const std::shared_ptr<Lookup>& lookup) {
  follow(lookup->operation, lookup->title);
  if (lookup->printer == nullptr) {
    show_dialog(lookup->operation, "no default printer");
    return;
  }
  print_at_once(lookup->operation, lookup->printer, lookup->page_size);
}

void PrintPolicy::print_at_once(WebKitPrintOperation* operation, GtkPrinter* printer,
                                const std::optional<PageSize>& page_size) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);
  // The printer's own paper where the print service has told it; the page's @page rules apply
  // within it.
  auto* job = static_cast<Job*>(g_object_get_data(G_OBJECT(operation), "trovela-job"));
  if (page_size) {
    // The page's own paper (a receipt roll's width): the application knows its printer.
    const std::string name = std::to_string(std::lround(page_size->width_mm)) + "x" +
                             std::to_string(std::lround(page_size->height_mm)) + " mm";
    GtkPaperSize* custom = gtk_paper_size_new_custom(
        "trovela-page", name.c_str(), page_size->width_mm, page_size->height_mm, GTK_UNIT_MM);
    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_paper_size_and_default_margins(setup, custom);
    webkit_print_operation_set_page_setup(operation, setup);
    g_object_unref(setup);
    gtk_paper_size_free(custom);
    if (job != nullptr) job->paper = " (paper: " + name + ", the page's @page size)";
  } else if (GtkPageSetup* paper = gtk_printer_get_default_page_size(printer); paper != nullptr) {
    webkit_print_operation_set_page_setup(operation, paper);
    if (job != nullptr) {
      job->paper = std::string(" (paper: ") +
                   gtk_paper_size_get_display_name(gtk_page_setup_get_paper_size(paper)) + ")";
    }
    g_object_unref(paper);
  } else if (job != nullptr) {
    job->paper = " (paper: the print system's default)";
  }
  webkit_print_operation_print(operation);
}

void PrintPolicy::show_dialog(WebKitPrintOperation* operation, const char* why) {
  if (_view == nullptr) {
    g_object_unref(operation);  // the hold that "finished" would have dropped
    return;
  }
  log_line(std::string("[Print] Showing the print dialog: ") + why);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(_view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  // A modal child of the kiosk window, so that the window manager keeps it above that window.
  const WebKitPrintOperationResponse response =
      webkit_print_operation_run_dialog(operation, parent);
  if (response == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    log_line("[Print] Print dialog cancelled");
    g_object_unref(operation);  // no print started, so no "finished"
  }
}

}  // namespace trovela::gtk
