// Which documents may reach the bridge from their own script: the launcher's local pages (files
// in the directory of the first page) and the trusted server's https origin. Pure functions of
// addresses; the window applies them to the top-level document only.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace trovela::gtk {

// The server whose https origin is trusted, as given to trust_server: "host" (port 443) or
// "host:port". The TLS identity is the same host and port.
struct ServerOrigin {
  std::string host;
  int port = 443;
};

// "host" or "host:port" (IPv6 literals in brackets); nothing for text that is not one.
std::optional<ServerOrigin> parse_server_origin(const std::string& text);

// A page to load: an address with a scheme is kept, a file-system path becomes a file:// URI.
std::string page_uri(const std::string& url_or_path);

// The directory whose files count as local pages: that of the first page when it is local,
// else empty (no local page is trusted).
std::filesystem::path local_page_dir(const std::string& first_page);

struct PageTrust {
  std::filesystem::path local_dir;
  std::optional<ServerOrigin> server;
};

bool is_trusted_page(const std::string& uri, const PageTrust& trust);

// Whether a link meant for a new window may open in the window instead: https addresses and the
// local pages only (never file:, data: or any other scheme).
bool may_open_in_place(const std::string& uri, const PageTrust& trust);

// True when uri is an https address of exactly this server (host and port).
bool is_server_uri(const std::string& uri, const ServerOrigin& server);

}  // namespace trovela::gtk
