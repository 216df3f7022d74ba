// The view's page loads and the trusted server's certificate: the owner's moves, a load the
// network layer cancelled tried again, the offline page in place of a server that did not load,
// and a certificate WebKit refused checked against the server's CA. GTK thread only.
#pragma once
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/main_thread_queue.h"
#include "shell/gtk/page_trust.h"
#include "shell/window_shell.h"

namespace trovela::gtk {

// What the window learns of the loads, on the GTK thread inside a signal handler.
struct PageLoadEvents {
  // A new document was committed, perhaps in another web process.
  std::function<void()> committed;
  // The first load of the window's life finished.
  std::function<void()> first_finished;
  // The trusted server's certificate was refused: the page shown becomes the offline page, and
  // the owner must not take the server as reached.
  std::function<void(CertificateRefusal)> refused;
};

// Held by a shared pointer: a retry or a load posted for later holds it weakly.
class PageLoads : public std::enable_shared_from_this<PageLoads> {
 public:
  // `trust` names the trusted server (trust_server sets it) and must outlive this object;
  // `queue` runs a load again once WebKit is done with the one that failed.
  PageLoads(std::shared_ptr<MainThreadQueue> queue, PageTrust& trust, PageLoadEvents events);
  ~PageLoads();
  PageLoads(const PageLoads&) = delete;
  PageLoads& operator=(const PageLoads&) = delete;

  // The view and its context must outlive the handlers or see disconnect first.
  void connect(WebKitWebView* view, WebKitWebContext* context);
  void disconnect();

  // The owner's move to a page (an address or a launcher page's path).
  void load(const std::string& url);
  // The server whose certificate may chain to the certificates of ca_pem (PEM text, kept)
  // instead of the system store; the certificates allowed for an earlier one are forgotten.
  void trust_server(const std::string& host, const std::string& ca_pem);
  // Allows, for the trusted server, a certificate already verified against its CA.
  void allow_verified_certificate(GTlsCertificate* certificate);
  // The last load of a server address failed and the offline page stands in its place.
  bool last_load_failed() const { return _last_load_failed; }

 private:
  // Signal handlers, on the GTK thread.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, PageLoads* self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                                 GError* error, PageLoads* self);
  static gboolean on_tls_errors(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, PageLoads* self);
  void forget_allowed();

  const std::shared_ptr<MainThreadQueue> _queue;
  PageTrust& _trust;
  const PageLoadEvents _events;
  WebKitWebView* _view = nullptr;          // not owned
  WebKitWebContext* _context = nullptr;    // not owned
  std::string _ca_pem;                     // the trusted server's CA, as trust_server was given it
  std::vector<GTlsCertificate*> _allowed;  // certificates allowed for the trusted host (held)
  bool _first_finished = false;
  bool _last_load_failed = false;
  bool _offline_page_pending = false;
  // The last address the owner asked for, and how often a load of it that the network layer
  // itself cancelled has been tried again.
  std::string _requested_uri;
  int _io_cancel_retries = 0;
};

}  // namespace trovela::gtk
