// CaTrust: which server CAs this user trusts (built-in pins, or the keys remembered on first
// use), and the file that remembers them.
#include "ca_pin.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "build_config.h"
#include "platform/dirs.h"
#include "platform/failure.h"
#include "platform/log.h"
#include "platform/path_text.h"
#include "platform/private_file.h"
#include "platform/x509.h"

namespace trovela {
namespace {
namespace fs = std::filesystem;

// Two hex digits for each of the 32 bytes of a SHA-256 digest; read_ca_keys halves it to check the
// raw length.
constexpr std::size_t kPinDigits = 64;
// A subject in the log is for a person; a hostile one may be long.
constexpr std::size_t kMaxSubject = 200;
// How many malformed entries a log line names before it only counts them.
constexpr std::size_t kNamedMalformed = 5;

// Serialises the read-merge-replace of the remembered-keys file between certificate threads.
std::mutex g_store_mutex;

// Lower-case hex of raw bytes.
std::string hex(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Plain char may be signed, and a negative value would index before the table. Byte 0xAB gives
    // indexes 10 and 11, so "ab".
    const auto u = static_cast<unsigned char>(c);
    text += kDigits[u >> 4];
    text += kDigits[u & 0xf];
  }
  return text;
}

// The cut counts bytes, and the dots come on top, so a 250-byte subject becomes 203 bytes.
std::string bounded(std::string subject) {
  if (subject.size() > kMaxSubject) subject = subject.substr(0, kMaxSubject) + "...";
  return subject;
}

// Six positions 2, 4, 5, 7, 8, 9 read "2, 4, 5, 7, 8, ...".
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
      read_private_file(store_file.parent_path(), utf8_of(store_file.filename()));
  if (!content) return forward_failure(content);
  const std::optional<std::string>& text = *content;
  // A missing file and an empty one differ: check takes the first as first use, while an existing
  // file without a valid pin yields an empty list that matches no key, so every CA is refused.
  if (!text) return std::optional<std::vector<std::string>>{};
  PinList list = parse_pins(*text, '\n');
  if (!list.malformed.empty()) {
    log_line("[Cert] ❌ Ignored " + std::to_string(list.malformed.size()) +
             " malformed line(s) of " + utf8_of(store_file) + " (line " +
             positions(list.malformed) + ")");
  }
  return std::optional<std::vector<std::string>>{std::move(list.pins)};
}
}  // namespace

CaKeys read_ca_keys(std::string_view pem) {
  std::vector<CaKey> keys;
  const std::vector<Result<std::string>> blocks = pem_certificates(pem);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string which = "certificate " + std::to_string(i + 1) + " of the CA file";
    // One unreadable block rejects the whole text, even when the blocks before it were fine.
    if (!blocks[i]) return fail(which + " does not parse: " + blocks[i].error());
    const Result<CertificateFacts> facts = parse_certificate(*blocks[i]);
    if (!facts) return fail(which + " does not parse: " + facts.error());
    // A digest of any other length could not become a 64-digit pin. hex writes lower case, as
    // normalize_pin does, so pins from both sources compare as plain strings.
    if (facts->spki_sha256.size() != kPinDigits / 2) {
      return fail("cannot read the key of " + which);
    }
    keys.push_back(CaKey{hex(facts->spki_sha256), facts->is_ca, bounded(facts->subject)});
  }
  if (keys.empty()) return fail("the CA file holds no certificate");
  return keys;
}

std::optional<std::string> normalize_pin(std::string_view text) {
  // Takes unsigned char because std::isspace is undefined for negative values other than EOF.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Measured after trimming, so outer blanks don't count; a blank inside 64 characters is caught
  // by the digit test below.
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
  // With "x,,y" the entries start at 0, 2 and 3, then start becomes 5, past the size of 4, and the
  // loop ends. The <= admits the empty entry after a final separator, which is skipped like any
  // blank one.
  for (std::size_t start = 0; start <= text.size();) {
    // find answers npos for the last entry; min turns that into the end of the text, which also
    // keeps end + 1 from wrapping to 0.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    // Counted before blank entries are skipped, so a logged position matches the line number in
    // the remembered-keys file.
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

CaTrust CaTrust::first_use(fs::path store_file) { return {false, {}, std::move(store_file)}; }

CaTrust CaTrust::pinned(const std::vector<std::string>& pins) {
  std::vector<std::string> valid;
  for (const std::string& entry : pins) {
    if (std::optional<std::string> pin = normalize_pin(entry); pin && !contains(valid, *pin)) {
      valid.push_back(std::move(*pin));
    }
  }
  return {true, std::move(valid), {}};
}

CaTrust CaTrust::from_build() {
  const PinList list = parse_pins(build::kCaPins, ',');
  // First use needs a list with no entries at all. One holding only malformed entries still goes
  // to pinned, with no pins, and refuses every CA; a typing error in the list must not open the
  // launcher to the first CA it meets.
  if (list.pins.empty() && list.malformed.empty()) return first_use(default_store_file());
  if (!list.malformed.empty()) {
    log_line("[Cert] ❌ Ignored " + std::to_string(list.malformed.size()) +
             " malformed entry(ies) of the built-in CA key list (entry " +
             positions(list.malformed) + ")");
  }
  return pinned(list.pins);
}

fs::path CaTrust::default_store_file() { return user_data_dir() / "trusted_ca_keys"; }

// Reads the keys, requires each certificate to be a CA, then applies one of the two policies.
// Nothing is stored here: on first use the pins travel back in TrustedCa, and the caller passes
// them to remember after the installation.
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

    if (_pinned) {
      // file_pins holds at least one pin, since read_ca_keys fails on an empty result; an empty
      // _pins therefore refuses at the first turn instead of letting the loop pass.
      for (const std::string& pin : file_pins) {
        if (contains(_pins, pin)) continue;
        log_line("[Cert] ❌ Error: CA key " + pin + " is not one this launcher accepts");
        return refused(
            "The server's identity is not one this launcher was built to trust. Ask your "
            "administrator for a launcher made for this server.");
      }
      // With to_remember empty, a later remember call writes nothing.
      return TrustedCa{};
    }

    const Result<std::optional<std::vector<std::string>>> stored = read_store(_store_file);
    // An unreadable file is a refusal, not a first use; otherwise a read error would let a new CA
    // replace the remembered identity.
    if (!stored) {
      log_line("[Cert] ❌ Error: cannot read " + utf8_of(_store_file) + ": " + stored.error());
      return refused("Cannot read the remembered server identity in " + utf8_of(_store_file) +
                     ": " + stored.error());
    }
    const std::optional<std::vector<std::string>>& remembered = *stored;
    if (!remembered) {
      // The first CA this user installs: its keys are remembered once it is installed.
      return TrustedCa{std::move(file_pins)};
    }
    // One unknown key is enough to refuse: with A remembered, a file holding A and B fails on B.
    for (const std::string& pin : file_pins) {
      if (contains(*remembered, pin)) continue;
      log_line("[Cert] ❌ Error: CA key " + pin + " is not among the keys remembered in " +
               utf8_of(_store_file));
      return refused(
          "The server's identity has changed. If this is expected, run trovela --forget-server "
          "(it removes " +
          utf8_of(_store_file) + ") and retry.");
    }
    return TrustedCa{};
  } catch (...) {
    const std::string why = failure_text(std::current_exception());
    log_line("[Cert] ❌ Error: " + why);
    return refused(why);
  }
}

Result<void> CaTrust::remember(const TrustedCa& trusted) const {
  if (_pinned || trusted.to_remember.empty()) return {};
  const auto cannot = [&](const std::string& why) {
    return fail("Cannot remember the server's identity in " + utf8_of(_store_file) + ": " + why);
  };
  try {
    // Held from the read to the replacement. Without it two threads could read the same list, and
    // the later write would drop the pins the earlier one added.
    const std::lock_guard lock(g_store_mutex);
    // Another certificate thread may have remembered keys since the check; they are kept.
    const Result<std::optional<std::vector<std::string>>> stored = read_store(_store_file);
    if (!stored) return cannot(stored.error());
    // No file yet counts as an empty list, so the first call creates it.
    std::vector<std::string> pins = stored->value_or(std::vector<std::string>{});
    std::vector<std::string> added;
    for (const std::string& pin : trusted.to_remember) {
      if (!contains(pins, pin)) {
        pins.push_back(pin);
        added.push_back(pin);
      }
    }
    std::string content;
    // The whole file is rewritten from the valid pins, one per line, so malformed lines that
    // read_store ignored disappear with this write.
    for (const std::string& pin : pins) content += pin + "\n";
    const Result<void> written = store_private_file_in_own_dir(_store_file, content);
    if (!written) return cannot(written.error());
    // Logged after the write has succeeded, and only for new pins; those already in the file stay
    // unmentioned.
    for (const std::string& pin : added) {
      log_line("[Cert] ✅ Remembered CA key " + pin + " in " + utf8_of(_store_file));
    }
    return {};
  } catch (...) {
    // Out of memory and the like: still one line for the user, never a crash of the thread.
    return cannot(failure_text(std::current_exception()));
  }
}

Result<bool> forget_remembered_keys(const fs::path& store_file) {
  // The same lock as in remember: a removal between its read and its write would be undone when
  // the old pins are written back.
  const std::lock_guard lock(g_store_mutex);
  return remove_private_file(store_file);
}

}  // namespace trovela
