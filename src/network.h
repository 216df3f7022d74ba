// NetworkManager: local address detection, TCP port check, the certificate probe and the
// subnet scan. Also the certificate endpoint and the certificate recognition rule, which the
// certificate download shares.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"

namespace trovela {

// "http://{ip}:{port}/ca.crt"
std::string cert_endpoint_url(const std::string& ip, int port);
// True when body holds "-----BEGIN CERTIFICATE-----" anywhere, or begins with 0x30 0x82.
bool is_certificate_body(std::string_view body);
// Four decimal numbers 0..255 without leading zeros, joined by single dots, nothing else.
bool is_dotted_quad(std::string_view text);

// Readers of the system commands' output (pure, no process in sight).
std::optional<std::string> read_ipconfig_address(std::string_view output);
std::optional<std::string> read_ifconfig_address(std::string_view output);
std::optional<std::string> read_hostname_i_address(std::string_view output);

class NetworkManager {
 public:
  static std::optional<std::string> get_local_ip();
  static std::optional<std::string> _via_socket();
  static std::optional<std::string> _via_hostname();
  static std::optional<std::string> _via_platform();

  static bool check_port(const std::string& ip, int port, double timeout = 0.5);

  static bool try_download_cert(const std::string& ip, int port = config::CERT_PORT,
                                double timeout = 2.0);
  // keep_going, when given, is polled during the scan; once it answers false the scan ends
  // early, prints nothing more and returns no address (a stopped discovery client).
  static std::optional<std::string> find_trovela_server(
      int cert_port = config::CERT_PORT, const std::function<bool()>& keep_going = {});
};

}  // namespace trovela
