// Certificates through OpenSSL's libcrypto. Every function leaves this thread's OpenSSL error
// queue as it found it: empty.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>
#include <memory>

#include "platform/x509.h"

namespace trovela {
namespace {

// Reads PEM blocks and certificate facts with libcrypto, holding each OpenSSL object in a
// unique_ptr whose deleter calls the matching free function. Both public functions clear the
// thread's error queue before they start, so a reason taken by take_reason comes from their own
// calls, and they leave it empty on return. pem_certificates yields DER bytes in the form that
// parse_certificate takes.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct OpensslFree {
  void operator()(void* data) const { OPENSSL_free(data); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The reason of the last error of this call, and the queue emptied.
std::string take_reason() {
  // The newest entry is the one reported, and zero means the queue holds nothing, so the default
  // text stays.
  const unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

std::string subject_line(X509* cert) {
  // The name is printed into a memory BIO, which grows as needed, so the subject has no length
  // limit here.
  const BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  // RFC 2253 form escapes control characters, so a hostile subject cannot break the line.
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // This pointer belongs to the BIO. The returned string copies the bytes before out is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return {data != nullptr && size > 0 ? data : "", static_cast<std::size_t>(size > 0 ? size : 0)};
}
}  // namespace

std::vector<Result<std::string>> pem_certificates(std::string_view pem) {
  std::vector<Result<std::string>> blocks;
  // BIO_new_mem_buf takes an int length, and a negative one would make it call strlen on text that
  // need not end in a null.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    blocks.emplace_back(fail("the text is too large"));
    return blocks;
  }
  ERR_clear_error();
  const BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) {
    blocks.emplace_back(fail("cannot read the text: " + take_reason()));
    return blocks;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) {
      // PEM_read_bio also returns 0 at the end of the text, so the queued reason alone separates a
      // finished read from a damaged block.
      const unsigned long code = ERR_peek_last_error();
      // No further block: the normal end of the text.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;
      blocks.emplace_back(fail(take_reason()));
      break;
    }
    // Ownership is taken before the label is checked, so the continue and break paths below free
    // all three buffers.
    const std::unique_ptr<char, OpensslFree> owned_name(name);
    const std::unique_ptr<char, OpensslFree> owned_header(header);
    const std::unique_ptr<unsigned char, OpensslFree> owned_data(data);
    const std::string_view label(name);
    if (label != PEM_STRING_X509 && label != PEM_STRING_X509_OLD) continue;
    // An encrypted block cannot be read without its password.
    EVP_CIPHER_INFO cipher;
    // For a block without encryption headers both calls succeed and leave data and length as they
    // were. Decryption would shorten length, so it is read only afterwards.
    if (PEM_get_EVP_CIPHER_INFO(header, &cipher) != 1 ||
        PEM_do_header(&cipher, data, &length, nullptr, nullptr) != 1) {
      blocks.emplace_back(fail(take_reason()));
      break;
    }
    blocks.emplace_back(
        std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)));
  }
  ERR_clear_error();
  return blocks;
}

Result<CertificateFacts> parse_certificate(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return fail("the certificate is too large");
  }
  ERR_clear_error();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves bytes past what it has parsed and does not demand that all input is used, which
  // is why trailing bytes do no harm.
  const X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  if (!cert) return fail(take_reason());

  CertificateFacts facts;
  unsigned char* key = nullptr;
  // Because key starts as null, OpenSSL allocates the output buffer, and owned_key must release
  // it.
  const int key_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &key);
  if (key_length <= 0) return fail("cannot read the key: " + take_reason());
  const std::unique_ptr<unsigned char, OpensslFree> owned_key(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(key, static_cast<std::size_t>(key_length), digest, &digest_length, EVP_sha256(),
                 nullptr) != 1) {
    return fail("cannot hash the key: " + take_reason());
  }
  // digest_length is 32 for SHA-256, though the buffer has room for the largest digest OpenSSL
  // supports.
  facts.spki_sha256.assign(reinterpret_cast<const char*>(digest), digest_length);
  // 1: basicConstraints CA:TRUE, and a key usage (if any) that allows signing certificates.
  facts.is_ca = X509_check_ca(cert.get()) == 1;
  facts.subject = subject_line(cert.get());
  // Reading the extensions or printing the name may have queued errors even though the result is
  // used.
  ERR_clear_error();
  return facts;
}

}  // namespace trovela
