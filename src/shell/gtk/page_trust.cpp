// Which pages may use the bridge or open in place, read with GLib's URI parser.
#include "shell/gtk/page_trust.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace trovela::gtk {
namespace {
// Decides whether an address belongs to the application, by comparing parsed parts and not raw
// text. An https address is matched by host and port against the configured server; a file address
// is reduced to a normalised path and must lie below the first page's directory. page_uri and
// local_page_dir derive that directory, parse_server_origin the server. Input that does not parse,
// or a missing server or directory, leads to refusal.
struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

// Null when the text is no absolute URI; callers test for it before reading any part.
UriPtr parse(const std::string& text) {
  return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
}

int effective_port(GUri* uri) {
  const int port = g_uri_get_port(uri);
  // GLib reports -1 for a port that is not written. Callers deal in https addresses, so
  // "example.org" and "example.org:443" compare equal.
  return port < 0 ? 443 : port;
}

bool has_scheme(const std::string& text) {
  const char* scheme = g_uri_peek_scheme(text.c_str());
  // A one-letter "scheme" is a drive letter, not an address.
  return scheme != nullptr && std::char_traits<char>::length(scheme) > 1;
}

// The decoded, normalised path of a file: URI on this machine; empty for anything else.
std::filesystem::path file_path(const std::string& uri) {
  UriPtr parsed = parse(uri);
  if (!parsed || g_ascii_strcasecmp(g_uri_get_scheme(parsed.get()), "file") != 0) return {};
  const char* host = g_uri_get_host(parsed.get());
  if (host != nullptr && *host != '\0' && g_ascii_strcasecmp(host, "localhost") != 0) return {};
  // The path arrives percent-decoded, so "%2e%2e" is resolved like "..": /srv/app/../x becomes
  // /srv/x and no longer appears to lie under /srv/app.
  return std::filesystem::path(g_uri_get_path(parsed.get())).lexically_normal();
}

// Compares whole components, not characters: with dir /srv/app, /srv/app/a.html is inside, while
// /srv/application/a.html and /srv/app itself are not.
bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  if (dir.empty() || !path.is_absolute()) return false;
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return p != path.end();
}
}  // namespace

std::optional<ServerOrigin> parse_server_origin(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The prefix lets the URI parser split host and port: "example.org:8443" gives port 8443,
  // "example.org" gives 443. Anything beyond these is refused, even the lone slash of
  // "example.org/".
  UriPtr uri = parse("https://" + text);
  if (!uri || g_uri_get_host(uri.get()) == nullptr || *g_uri_get_host(uri.get()) == '\0' ||
      g_uri_get_userinfo(uri.get()) != nullptr || *g_uri_get_path(uri.get()) != '\0' ||
      g_uri_get_query(uri.get()) != nullptr || g_uri_get_fragment(uri.get()) != nullptr) {
    return std::nullopt;
  }
  return ServerOrigin{g_uri_get_host(uri.get()), effective_port(uri.get())};
}

std::string page_uri(const std::string& url_or_path) {
  if (has_scheme(url_or_path)) return url_or_path;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(url_or_path, ec).lexically_normal();
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (uri == nullptr) return url_or_path;
  std::string text(uri);
  g_free(uri);
  return text;
}

std::filesystem::path local_page_dir(const std::string& first_page) {
  const std::string uri = page_uri(first_page);
  // An https first page has no local directory. The empty result makes inside() refuse all file
  // pages.
  if (!g_str_has_prefix(uri.c_str(), "file:")) return {};
  const auto path = file_path(uri);
  if (path.empty()) return {};
  return path.parent_path();
}

bool is_server_uri(const std::string& uri, const ServerOrigin& server) {
  UriPtr parsed = parse(uri);
  if (!parsed || g_ascii_strcasecmp(g_uri_get_scheme(parsed.get()), "https") != 0) return false;
  const char* host = g_uri_get_host(parsed.get());
  return host != nullptr && g_ascii_strcasecmp(host, server.host.c_str()) == 0 &&
         effective_port(parsed.get()) == server.port;
}

bool is_trusted_page(const std::string& uri, const PageTrust& trust) {
  if (g_str_has_prefix(uri.c_str(), "file:")) return inside(file_path(uri), trust.local_dir);
  return trust.server && is_server_uri(uri, *trust.server);
}

// Wider than is_trusted_page: any https host may open, not just the server, so a true result here
// says nothing about use of the bridge. Plain http and other schemes are refused.
bool may_open_in_place(const std::string& uri, const PageTrust& trust) {
  UriPtr parsed = parse(uri);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  if (g_ascii_strcasecmp(scheme, "https") == 0) {
    const char* host = g_uri_get_host(parsed.get());
    return host != nullptr && *host != '\0';
  }
  return g_ascii_strcasecmp(scheme, "file") == 0 && inside(file_path(uri), trust.local_dir);
}

}  // namespace trovela::gtk
