#include "ca_pin.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "build_config.h"
#include "platform/dirs.h"
#include "platform/failure.h"
#include "platform/log.h"
#include "platform/private_file.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kPinDigits = 64;
// A subject in the log is for a person; a hostile one may be long.
constexpr std::size_t kMaxSubject = 200;
// How many malformed entries a log line names before it only counts them.
constexpr std::size_t kNamedMalformed = 5;

// Serialises the read-merge-replace of the remembered-keys file between certificate threads.
std::mutex g_store_mutex;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct OpensslFree {
  void operator()(unsigned char* data) const { OPENSSL_free(data); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The hex SHA-256 of the certificate's SubjectPublicKeyInfo exactly as the certificate
// encodes it; empty when it cannot be had.
std::string key_pin(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (length <= 0) return {};
  const std::unique_ptr<unsigned char, OpensslFree> owned(der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(),
                 nullptr) != 1) {
    return {};
  }
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  std::size_t hex_length = 0;
  if (OPENSSL_buf2hexstr_ex(hex, sizeof hex, &hex_length, digest, digest_length, '\0') != 1) {
    return {};
  }
  std::string pin(hex);
  std::transform(pin.begin(), pin.end(), pin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return pin;
}

std::string subject_line(X509* cert) {
  const BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  // RFC 2253 form escapes control characters, so a hostile subject cannot break the line.
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  std::string text(data != nullptr && size > 0 ? data : "", size > 0 ? size : 0);
  if (text.size() > kMaxSubject) text = text.substr(0, kMaxSubject) + "...";
  return text;
}

std::string positions(const std::vector<std::size_t>& malformed) {
  std::string text;
  for (std::size_t i = 0; i < malformed.size() && i < kNamedMalformed; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(malformed[i]);
  }
  if (malformed.size() > kNamedMalformed) text += ", ...";
  return text;
}

bool contains(const std::vector<std::string>& pins, const std::string& pin) {
  return std::find(pins.begin(), pins.end(), pin) != pins.end();
}

TrustCheck refused(std::string message) { return fail(std::move(message)); }

// The remembered pins, or nothing while the file does not exist; a failure when it cannot be
// read. Logs the lines it ignores.
Result<std::optional<std::vector<std::string>>> read_store(const fs::path& store_file) {
  const Result<std::optional<std::string>> content =
      read_private_file(store_file.parent_path(), store_file.filename().string());
  if (!content) return forward_failure(content);
  if (!*content) return std::optional<std::vector<std::string>>{};
  PinList list = parse_pins(**content, '\n');
  if (!list.malformed.empty()) {
    log_line("[Cert] ❌ Ignored " + std::to_string(list.malformed.size()) +
             " malformed line(s) of " + store_file.string() + " (line " +
             positions(list.malformed) + ")");
  }
  return std::optional<std::vector<std::string>>{std::move(list.pins)};
}
}  // namespace

CaKeys read_ca_keys(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("the CA file is too large");
  }
  const BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return fail("cannot read the CA file: " + openssl_reason());
  std::vector<CaKey> keys;
  // The OpenSSL error queue belongs to this thread; only this call's errors are looked at.
  ERR_clear_error();
  for (;;) {
    const X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long code = ERR_peek_last_error();
      // No further certificate block: the normal end of the file.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;
      std::string why = "certificate " + std::to_string(keys.size() + 1) +
                        " of the CA file does not parse: " + openssl_reason();
      ERR_clear_error();
      return fail(std::move(why));
    }
    CaKey key;
    key.pin = key_pin(cert.get());
    if (key.pin.empty()) {
      std::string why = "cannot read the key of certificate " + std::to_string(keys.size() + 1) +
                        ": " + openssl_reason();
      ERR_clear_error();
      return fail(std::move(why));
    }
    // 1: basicConstraints CA:TRUE, and a key usage (if any) that allows signing certificates.
    key.is_ca = X509_check_ca(cert.get()) == 1;
    key.subject = subject_line(cert.get());
    keys.push_back(std::move(key));
  }
  ERR_clear_error();
  if (keys.empty()) return fail("the CA file holds no certificate");
  return keys;
}

std::optional<std::string> normalize_pin(std::string_view text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() != kPinDigits) return std::nullopt;
  std::string pin;
  pin.reserve(kPinDigits);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isxdigit(u) == 0) return std::nullopt;
    pin.push_back(static_cast<char>(std::tolower(u)));
  }
  return pin;
}

PinList parse_pins(std::string_view text, char separator) {
  PinList list;
  std::size_t position = 0;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    ++position;
    if (std::all_of(entry.begin(), entry.end(),
                    [](unsigned char c) { return std::isspace(c) != 0; })) {
      continue;
    }
    if (std::optional<std::string> pin = normalize_pin(entry)) {
      if (!contains(list.pins, *pin)) list.pins.push_back(std::move(*pin));
    } else {
      list.malformed.push_back(position);
    }
  }
  return list;
}

CaTrust CaTrust::first_use(fs::path store_file) {
  return CaTrust(false, {}, std::move(store_file));
}

CaTrust CaTrust::pinned(std::vector<std::string> pins) {
  std::vector<std::string> valid;
  for (const std::string& entry : pins) {
    if (std::optional<std::string> pin = normalize_pin(entry); pin && !contains(valid, *pin)) {
      valid.push_back(std::move(*pin));
    }
  }
  return CaTrust(true, std::move(valid), {});
}

CaTrust CaTrust::from_build() {
  const PinList list = parse_pins(build::kCaPins, ',');
  if (list.pins.empty() && list.malformed.empty()) return first_use(default_store_file());
  if (!list.malformed.empty()) {
    log_line("[Cert] ❌ Ignored " + std::to_string(list.malformed.size()) +
             " malformed entry(ies) of the built-in CA key list (entry " +
             positions(list.malformed) + ")");
  }
  return pinned(list.pins);
}

fs::path CaTrust::default_store_file() { return user_data_dir() / "trusted_ca_keys"; }

TrustCheck CaTrust::check(std::string_view pem) const {
  try {
    const CaKeys found = read_ca_keys(pem);
    if (!found) {
      log_line("[Cert] ❌ Error: " + found.error());
      return refused("Invalid certificate");
    }
    std::vector<std::string> file_pins;
    for (std::size_t i = 0; i < found->size(); ++i) {
      const CaKey& key = (*found)[i];
      // Every certificate of the file becomes a trust anchor, so each must be a CA.
      if (!key.is_ca) {
        log_line("[Cert] ❌ Error: certificate " + std::to_string(i + 1) + " (" + key.subject +
                 ") is not a CA certificate");
        return refused("Invalid certificate");
      }
      if (!contains(file_pins, key.pin)) file_pins.push_back(key.pin);
    }

    if (pinned_) {
      for (const std::string& pin : file_pins) {
        if (contains(pins_, pin)) continue;
        log_line("[Cert] ❌ Error: CA key " + pin + " is not one this launcher accepts");
        return refused(
            "The server's identity is not one this launcher was built to trust. Ask your "
            "administrator for a launcher made for this server.");
      }
      return TrustedCa{};
    }

    const Result<std::optional<std::vector<std::string>>> stored = read_store(store_file_);
    if (!stored) {
      log_line("[Cert] ❌ Error: cannot read " + store_file_.string() + ": " + stored.error());
      return refused("Cannot read the remembered server identity in " + store_file_.string() +
                     ": " + stored.error());
    }
    const std::optional<std::vector<std::string>>& remembered = *stored;
    if (!remembered) {
      // The first CA this user installs: its keys are remembered once it is installed.
      return TrustedCa{std::move(file_pins)};
    }
    for (const std::string& pin : file_pins) {
      if (contains(*remembered, pin)) continue;
      log_line("[Cert] ❌ Error: CA key " + pin + " is not among the keys remembered in " +
               store_file_.string());
      return refused(
          "The server's identity has changed. If this is expected, run trovela --forget-server "
          "(it removes " +
          store_file_.string() + ") and retry.");
    }
    return TrustedCa{};
  } catch (...) {
    const std::string why = failure_text(std::current_exception());
    log_line("[Cert] ❌ Error: " + why);
    return refused(why);
  }
}

Result<void> CaTrust::remember(const TrustedCa& trusted) const {
  if (pinned_ || trusted.to_remember.empty()) return {};
  const auto cannot = [&](const std::string& why) {
    return fail("Cannot remember the server's identity in " + store_file_.string() + ": " + why);
  };
  try {
    const std::lock_guard lock(g_store_mutex);
    // Another certificate thread may have remembered keys since the check; they are kept.
    const Result<std::optional<std::vector<std::string>>> stored = read_store(store_file_);
    if (!stored) return cannot(stored.error());
    std::vector<std::string> pins = stored->value_or(std::vector<std::string>{});
    std::vector<std::string> added;
    for (const std::string& pin : trusted.to_remember) {
      if (!contains(pins, pin)) {
        pins.push_back(pin);
        added.push_back(pin);
      }
    }
    const fs::path dir = store_file_.parent_path();
    if (dir.has_parent_path()) {
      std::error_code error;
      fs::create_directories(dir.parent_path(), error);
      if (error)
        return cannot("cannot create " + dir.parent_path().string() + ": " + error.message());
    }
    if (const std::string why = create_private_dir(dir); !why.empty()) {
      return cannot("cannot create " + dir.string() + ": " + why);
    }
    std::string content;
    for (const std::string& pin : pins) content += pin + "\n";
    const Result<void> written = store_private_file(dir, store_file_.filename().string(), content);
    if (!written) return cannot(written.error());
    for (const std::string& pin : added) {
      log_line("[Cert] ✅ Remembered CA key " + pin + " in " + store_file_.string());
    }
    return {};
  } catch (...) {
    // Out of memory and the like: still one line for the user, never a crash of the thread.
    return cannot(failure_text(std::current_exception()));
  }
}

Result<bool> forget_remembered_keys(const fs::path& store_file) {
  const std::lock_guard lock(g_store_mutex);
  return remove_private_file(store_file);
}

}  // namespace trovela
