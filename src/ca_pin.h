// Which CA certificates the launcher lets into the user's trusted roots. Anyone on the LAN can
// answer discovery and offer a CA, so a CA is judged by its key: the SHA-256 of the DER
// SubjectPublicKeyInfo of each certificate in the stored file, written as 64 lower-case hex
// digits (a "pin"). Either the build lists the accepted pins, or the launcher trusts the first
// CA it installs and remembers its pins in a small file of the user's own data directory.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace trovela {

// One certificate of a stored CA file.
struct CaKey {
  std::string pin;
  bool is_ca = false;   // basicConstraints says CA:TRUE
  std::string subject;  // one line, for the log
};

// The certificates of a PEM text in their order (at least one), or the reason it cannot serve
// as a CA file: no certificate at all, or a certificate block that does not parse. Every
// certificate block counts, since whoever uses the file as anchors takes all of them.
using CaKeys = Result<std::vector<CaKey>>;
CaKeys read_ca_keys(std::string_view pem);

// 64 hex digits of either case, blanks around them ignored; the lower-case pin or nothing.
std::optional<std::string> normalize_pin(std::string_view text);

// The pins of a text of entries cut at `separator` (',' for the build's list, '\n' for the
// remembered-keys file). Empty entries are skipped; the 1-based positions of the others that
// are not pins are listed in `malformed`. Pins keep their first order, without repeats.
struct PinList {
  std::vector<std::string> pins;
  std::vector<std::size_t> malformed;
};
PinList parse_pins(std::string_view text, char separator);

// An accepted CA file.
struct TrustedCa {
  // Accepted on first use: the pins to remember once the installation has succeeded.
  std::vector<std::string> to_remember;
};
// The verdict on one stored CA file; a refusal's text is one line for the user (shown on the
// setup page).
using TrustCheck = Result<TrustedCa>;

// A trust policy: a value, cheap to copy, safe to use from several threads at once (the
// remembered-keys file is read on every check and replaced whole under a process-wide lock).
class CaTrust {
 public:
  // Trust on first use: while store_file does not exist, the first CA file checked is accepted
  // and, once remembered, only CA files whose every key is in store_file are.
  static CaTrust first_use(std::filesystem::path store_file);
  // Only CA files whose every key is among pins; nothing is remembered. Malformed pins are
  // dropped, so a list without any valid pin accepts nothing.
  static CaTrust pinned(const std::vector<std::string>& pins);
  // The build's choice: build::kCaPins when it is not empty, else trust on first use with
  // default_store_file().
  static CaTrust from_build();
  // user_data_dir() / "trusted_ca_keys".
  static std::filesystem::path default_store_file();

  // Judges the content of a stored CA file. Never throws; logs the reason of a refusal.
  TrustCheck check(std::string_view pem) const;
  // Records trusted.to_remember in the store file (atomically, 0600, in a 0700 directory).
  // Succeeds too when nothing is to be remembered; a failure's text is one line for the user.
  // Only success is logged here, a failure is the caller's to report.
  Result<void> remember(const TrustedCa& trusted) const;

  bool is_pinned() const { return _pinned; }
  const std::vector<std::string>& pins() const { return _pins; }
  const std::filesystem::path& store_file() const { return _store_file; }

 private:
  CaTrust(bool pinned, std::vector<std::string> pins, std::filesystem::path store_file)
      : _pinned(pinned), _pins(std::move(pins)), _store_file(std::move(store_file)) {}

  bool _pinned;
  std::vector<std::string> _pins;
  std::filesystem::path _store_file;
};

// Removes the remembered-keys file (a symbolic link in its place is removed, never what it
// points to), so that the next CA installed is a first use again: true when a file was
// removed, false when there was none. Safe to call while certificate threads remember keys.
Result<bool> forget_remembered_keys(const std::filesystem::path& store_file);

}  // namespace trovela
