// Page loads and the trusted server's certificate: the owner's moves, a load the network layer
// cancelled tried again, the offline page in place of a server that did not load, and a server
// certificate WebKit refused checked against the server's CA.
#include "shell/gtk/page_loads.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/log.h"
#include "shell/gtk/signal_guard.h"
#include "shell/gtk/tls_trust.h"
#include "shell/offline_page.h"

namespace trovela::gtk {

PageLoads::PageLoads(std::shared_ptr<MainThreadQueue> queue, PageTrust& trust,
                     PageLoadEvents events)
    : _queue(std::move(queue)), _trust(trust), _events(std::move(events)) {}

PageLoads::~PageLoads() { forget_allowed(); }

void PageLoads::connect(WebKitWebView* view, WebKitWebContext* context) {
  _view = view;
  _context = context;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
}

void PageLoads::disconnect() {
  if (_view != nullptr) g_signal_handlers_disconnect_by_data(_view, this);
  forget_allowed();
  _view = nullptr;
  _context = nullptr;
}

void PageLoads::forget_allowed() {
  for (auto* certificate : _allowed) g_object_unref(certificate);
  _allowed.clear();
}

void PageLoads::load(const std::string& url) {
  if (_view == nullptr) throw WindowError("the window has been destroyed");
  _requested_uri = page_uri(url);
  _io_cancel_retries = 0;
  webkit_web_view_load_uri(_view, _requested_uri.c_str());
}

void PageLoads::trust_server(const std::string& host, const std::string& ca_pem) {
  auto origin = parse_server_origin(host);
  if (!origin) throw WindowError("not a server address: " + host);
  _trust.server = std::move(origin);
  _ca_pem = ca_pem;
  forget_allowed();
}

void PageLoads::allow_verified_certificate(GTlsCertificate* certificate) {
  if (!_trust.server || _context == nullptr) return;
  webkit_web_context_allow_tls_certificate_for_host(_context, certificate,
                                                    _trust.server->host.c_str());
  // Not listed in _allowed: should a load still meet a TLS error (the allowance reaches the
  // network process on its own channel), the error check verifies it again and loads once more.
  log_line("[SSL] ✅ Certificate of " + _trust.server->host + " verified against the server CA");
}

void PageLoads::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, PageLoads* self) {
  guarded("load handler", [&] {
    if (event == WEBKIT_LOAD_COMMITTED) {
      self->_events.committed();
      if (self->_offline_page_pending) {
        self->_offline_page_pending = false;
      } else if (g_str_has_prefix(webkit_web_view_get_uri(view), "https:")) {
        self->_last_load_failed = false;
      }
    } else if (event == WEBKIT_LOAD_FINISHED && !self->_first_finished) {
      self->_first_finished = true;
      self->_events.first_finished();
    }
  });
}

namespace {
constexpr int kIoCancelRetries = 3;
constexpr guint kIoCancelRetryDelayMs = 300;

// "https://host" and "https://host/" name the same page.
bool same_page(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view text) {
    return !text.empty() && text.back() == '/' ? text.substr(0, text.size() - 1) : text;
  };
  return trim(a) == trim(b);
}
}  // namespace

gboolean PageLoads::on_load_failed(WebKitWebView* view, WebKitLoadEvent /*event*/, const char* uri,
                                   GError* error, PageLoads* self) {
  return guarded<gboolean>("load failure handler", FALSE, [&]() -> gboolean {
    // A load replaced by another one, or turned into a download, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return FALSE;
    }
    // Seen under load, at the first load of a server's address: the network layer, not a newer
    // load, cancels the load when the handshake meets the not-yet-allowed certificate, and no TLS
    // signal follows. Trying that load again (a few times, a moment apart) reaches the server.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
        self->_io_cancel_retries < kIoCancelRetries && same_page(uri, self->_requested_uri)) {
      ++self->_io_cancel_retries;
      log_line(std::string("[App] Load of ") + uri + " was cancelled; trying again");
      struct Retry {
        std::weak_ptr<PageLoads> state;
        std::string uri;
      };
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, kIoCancelRetryDelayMs,
          [](gpointer data) -> gboolean {
            return guarded<gboolean>("load retry", G_SOURCE_REMOVE, [data]() -> gboolean {
              const auto* retry = static_cast<Retry*>(data);
              if (auto state = retry->state.lock();
                  state && state->_view != nullptr && retry->uri == state->_requested_uri) {
                webkit_web_view_load_uri(state->_view, retry->uri.c_str());
              }
              return G_SOURCE_REMOVE;
            });
          },
          new Retry{self->weak_from_this(), self->_requested_uri},
          [](gpointer data) { delete static_cast<Retry*>(data); });
      return TRUE;
    }
    log_line(std::string("[App] Load failed: ") + uri + " (" +
             (error != nullptr ? error->message : "unknown error") + ")");
    if (!g_str_has_prefix(uri, "https:")) return FALSE;
    self->_last_load_failed = true;
    // A document of ours in place of the server's, so that the bar can still be injected.
    self->_offline_page_pending = true;
    webkit_web_view_load_alternate_html(view, offline_page_html(uri).c_str(), uri, uri);
    return TRUE;
  });
}

gboolean PageLoads::on_tls_errors(WebKitWebView* /*view*/, const char* uri,
                                  GTlsCertificate* certificate, GTlsCertificateFlags errors,
                                  PageLoads* self) {
  return guarded<gboolean>("certificate error handler", FALSE, [&]() -> gboolean {
    if (!self->_trust.server || !is_server_uri(uri, *self->_trust.server)) {
      log_line(std::string("[SSL] ❌ Certificate rejected for ") + uri + ": " +
               describe_tls_errors(errors));
      return FALSE;
    }
    const ServerOrigin& server = *self->_trust.server;
    for (auto* allowed : self->_allowed) {
      // Already allowed and still refused: loading again would only loop.
      if (g_tls_certificate_is_same(allowed, certificate)) {
        self->_events.refused(
            {server.host, certificate_fault(errors), describe_tls_errors(errors)});
        return FALSE;
      }
    }
    GTlsCertificateFlags flags{};
    const std::string why = verify_server_certificate(certificate, self->_ca_pem, server, &flags);
    if (!why.empty()) {
      log_line("[SSL] ❌ Certificate of " + server.host + " rejected: " + why);
      // The page shown becomes the offline page; the owner must not take the server as reached.
      self->_events.refused({server.host, certificate_fault(flags), why});
      return FALSE;
    }
    webkit_web_context_allow_tls_certificate_for_host(self->_context, certificate,
                                                      server.host.c_str());
    self->_allowed.push_back(G_TLS_CERTIFICATE(g_object_ref(certificate)));
    log_line("[SSL] ✅ Certificate of " + server.host + " verified against the server CA");
    // Load again once WebKit has finished with the failed load.
    std::weak_ptr<PageLoads> weak = self->weak_from_this();
    self->_queue->post([weak, again = std::string(uri)] {
      if (auto state = weak.lock(); state && state->_view != nullptr) {
        webkit_web_view_load_uri(state->_view, again.c_str());
      }
    });
    return TRUE;
  });
}

}  // namespace trovela::gtk
