// Certificates through crypt32 (Base64, certificate decoding, names, extensions) and bcrypt
// (SHA-256). The PEM blocks are found here, line by line, as OpenSSL's reader finds them.
#include <windows.h>
// (needs <windows.h> first)
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "platform/text_windows.h"
#include "platform/x509.h"

namespace trovela {
namespace {

// Splits PEM text into blocks by hand and leaves Base64, certificate decoding and hashing to the
// Windows APIs. pem_certificates walks the text with one shared offset that trimmed_line advances,
// and checks and decodes each body through decode_base64. parse_certificate first measures the
// outer DER structure, then opens a certificate context and takes the key hash, the CA flag and
// the subject from its CERT_INFO. Failures of the key steps are forwarded as the result, while an
// unreadable basicConstraints just means "not a CA".
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One line of the text without its line end (LF or CRLF) and trailing blanks.
std::string_view trimmed_line(std::string_view text, std::size_t& at) {
  // A last line without a line end stops at the end of the text. at then becomes text.size() + 1,
  // so callers must test at < text.size() before each call, or substr would throw. For "ab\r\ncd"
  // the offsets after the two calls are 4 and 7.
  const std::size_t end = std::min(text.find('\n', at), text.size());
  std::string_view line = text.substr(at, end - at);
  at = end + 1;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// Base64 as strict as OpenSSL's PEM reader: whole groups of four, "=" only at the very end.
// (CryptStringToBinaryA alone takes a cut group as well.)
bool whole_groups(std::string_view text) {
  std::size_t count = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
    } else if (padding > 0) {
      // Data after padding, as in "QQ=A", is refused.
      return false;
    }
    ++count;
  }
  // Padding counts towards the groups: "QUI=" has four characters and passes, "QUI" has three and
  // fails. Blanks and line ends are not counted, and an empty text passes.
  return count % 4 == 0 && padding <= 2;
}

Result<std::string> decode_base64(std::string_view text) {
  // The limit keeps the casts to DWORD below from cutting the length.
  if (text.size() > std::numeric_limits<DWORD>::max() / 2) return fail("the block is too large");
  if (!whole_groups(text)) return fail("bad Base64: not whole groups of four characters");
  // The first call only reports the size needed, and the second fills the buffer.
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            nullptr, &size, nullptr, nullptr)) {
    return fail("bad Base64: " + win::error_text(GetLastError()));
  }
  std::string bytes(size, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr)) {
    return fail("bad Base64: " + win::error_text(GetLastError()));
  }
  // The second call sets size to the bytes actually written, so the string is cut to that.
  bytes.resize(size);
  return bytes;
}

// The length of the DER element at the start of der (tag, length and content), or nothing
// when der does not start with a whole SEQUENCE.
std::optional<std::size_t> sequence_length(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return std::nullopt;
  const auto first = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  std::size_t length = first;
  // Below 0x80 the byte is the length itself. Otherwise its low seven bits count the length bytes
  // that follow: 30 82 01 0A gives count 2, length 266 and header 4, so 270 bytes in all.
  if (first >= 0x80) {
    const std::size_t count = first & 0x7f;
    // A count of zero is the indefinite form, which DER forbids. Four bytes at most keep length
    // within 32 bits.
    if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    }
    header += count;
  }
  // header never exceeds der.size() here, so the subtraction cannot wrap, whereas adding length to
  // header first might where size_t has 32 bits.
  if (length > der.size() - header) return std::nullopt;
  return header + length;
}

Result<std::string> sha256(const std::string& bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return fail("SHA-256 is not available");
  }
  std::string digest(32, '\0');
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The chain stops at the first failing call. Both handles are released afterwards on success and
  // failure alike, the hash before the provider it came from.
  const bool done =
      BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
      BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                    static_cast<ULONG>(bytes.size()), 0)) &&
      BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                                      static_cast<ULONG>(digest.size()), 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!done) return fail("cannot hash the key");
  return digest;
}

// The SubjectPublicKeyInfo in DER, encoded again from the decoded certificate.
Result<std::string> public_key_info(const CERT_INFO& info) {
  DWORD size = 0;
  auto* key = const_cast<CERT_PUBLIC_KEY_INFO*>(&info.SubjectPublicKeyInfo);
  // The encoding is done twice, first for the size and then into the buffer. The result includes
  // the algorithm identifier as well as the key bits, because the pin hashes the whole structure.
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, nullptr, &size)) {
    return fail("cannot read the key: " + win::error_text(GetLastError()));
  }
  std::string der(size, '\0');
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key,
                         reinterpret_cast<BYTE*>(der.data()), &size)) {
    return fail("cannot read the key: " + win::error_text(GetLastError()));
  }
  der.resize(size);
  return der;
}

// basicConstraints CA:TRUE, and a key usage (if present) with keyCertSign.
bool is_ca(const CERT_INFO& info) {
  // A certificate without basicConstraints is not taken as a CA, whatever its key usage says.
  const CERT_EXTENSION* constraints =
      CertFindExtension(szOID_BASIC_CONSTRAINTS2, info.cExtension, info.rgExtension);
  if (constraints == nullptr) return false;
  CERT_BASIC_CONSTRAINTS2_INFO decoded{};
  DWORD size = sizeof decoded;
  if (!CryptDecodeObject(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, constraints->Value.pbData,
                         constraints->Value.cbData, 0, &decoded, &size) ||
      !decoded.fCA) {
    return false;
  }
  BYTE usage[2] = {0, 0};
  auto* cert_info = const_cast<CERT_INFO*>(&info);
  // FALSE: no key usage extension, which restricts nothing.
  if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, cert_info, usage, sizeof usage)) return true;
  // The keyCertSign bit lies in the first usage byte.
  return (usage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE) != 0;
}

// The subject with the most specific name first, as RFC 2253 writes it; control characters
// as \XX.
std::string subject_line(const CERT_INFO& info) {
  auto* name = const_cast<CERT_NAME_BLOB*>(&info.Subject);
  const DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  // The length counts the terminating null, so 1 means an empty name. The null is written into
  // text and then cut off by the resize.
  const DWORD length = CertNameToStrW(X509_ASN_ENCODING, name, flags, nullptr, 0);
  if (length <= 1) return {};
  std::wstring text(length, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, name, flags, text.data(), length);
  text.resize(length - 1);
  std::string line;
  for (const char c : win::narrow(text)) {
    // The cast keeps UTF-8 bytes from 0x80 up out of the control range, so they pass unchanged. A
    // line feed (0x0A) becomes the three characters \0A.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      constexpr char kHex[] = "0123456789ABCDEF";
      line += '\\';
      line += kHex[u >> 4];
      line += kHex[u & 0xf];
    } else {
      line += c;
    }
  }
  return line;
}
}  // namespace

std::vector<Result<std::string>> pem_certificates(std::string_view pem) {
  std::vector<Result<std::string>> blocks;
  std::size_t at = 0;
  while (at < pem.size()) {
    const std::string_view begin = trimmed_line(pem, at);
    if (!begin.starts_with(kBegin) || !begin.ends_with(kDashes) ||
        begin.size() < kBegin.size() + kDashes.size()) {
      // trimmed_line has already moved at, so continue goes on to the next line. The length
      // condition above keeps the label's size from wrapping below zero.
      continue;
    }
    const std::string_view label =
        begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());
    std::string body;
    bool ended = false;
    bool in_headers = false;
    bool first = true;
    bool encrypted = false;
    while (at < pem.size()) {
      const std::string_view line = trimmed_line(pem, at);
      if (line.starts_with(kEnd)) {
        // The labels must match exactly. Like every failure in this function, a mismatch ends the
        // reading, so a failure can only be the last entry.
        if (line != std::string(kEnd) + std::string(label) + std::string(kDashes)) {
          blocks.emplace_back(fail("the end line does not match the begin line"));
          return blocks;
        }
        ended = true;
        break;
      }
      // Headers ("Proc-Type: ...") come first and end at an empty line.
      if (first && line.find(':') != std::string_view::npos) in_headers = true;
      first = false;
      if (in_headers) {
        if (line.find("ENCRYPTED") != std::string_view::npos) encrypted = true;
        // The empty line closes the headers and is itself skipped; later lines go to the body.
        if (line.empty()) in_headers = false;
        continue;
      }
      body.append(line);
      body.push_back('\n');
    }
    if (!ended) {
      blocks.emplace_back(fail("no end line"));
      return blocks;
    }
    // Decoding comes before the label check, so a damaged block of another kind, such as a key,
    // also ends the reading with a failure.
    Result<std::string> der = decode_base64(body);
    if (!der) {
      blocks.push_back(std::move(der));
      return blocks;
    }
    if (label != "CERTIFICATE" && label != "X509 CERTIFICATE") continue;
    if (encrypted) {
      blocks.emplace_back(fail("the block is encrypted"));
      return blocks;
    }
    blocks.push_back(std::move(der));
  }
  return blocks;
}

Result<CertificateFacts> parse_certificate(std::string_view der) {
  // Only the certificate's own structure counts; bytes after it are ignored.
  const std::optional<std::size_t> length = sequence_length(der);
  if (!length) return fail("not a DER certificate");
  // A four-byte length plus its header can exceed 32 bits where size_t is wider, and the cast
  // below would then cut it.
  if (*length > std::numeric_limits<DWORD>::max()) return fail("the certificate is too large");
  const PCCERT_CONTEXT context = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(*length));
  if (context == nullptr) return fail(win::error_text(GetLastError()));
  // info refers to memory inside the context, so owned must live until the last fact has been
  // read.
  const std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owned(
      context, &CertFreeCertificateContext);
  const CERT_INFO& info = *context->pCertInfo;
  const Result<std::string> key = public_key_info(info);
  if (!key) return forward_failure(key);
  Result<std::string> digest = sha256(*key);
  if (!digest) return forward_failure(digest);
  CertificateFacts facts;
  facts.spki_sha256 = std::move(*digest);
  facts.is_ca = is_ca(info);
  facts.subject = subject_line(info);
  return facts;
}

}  // namespace trovela
