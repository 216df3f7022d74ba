// The demo server's certificates: a CA and the server certificate it signs, made with OpenSSL.
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace demo {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr release a BIO on each way out of a function, exceptions included. BIO_free frees
// a single BIO, which is enough because no chains are built here.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Takes the earliest entry of OpenSSL's error queue as the detail of the message. With an empty
// queue the text is just `what`.
[[noreturn]] void fail(const std::string& what) {
  std::string text = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  // Drops the remaining entries, so that a later failure on this thread does not report a cause
  // left over from this one.
  ERR_clear_error();
  throw std::runtime_error(text);
}

// For OpenSSL calls that return exactly 1 on success; 0 and negative results both throw. X509_sign
// returns the signature size instead, so its callers compare with 0 themselves.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// Written whole under a temporary name, then renamed, so that a crash never leaves half a
// file behind; `private_file` keeps other users out (mode 0600 from creation on).
void write_file(const fs::path& path, const std::string& bytes, bool private_file) {
  const fs::path temp = path.string() + ".tmp";
  // New files are requested with mode 0666, so mask 077 gives 0600 and 022 gives 0644. The mask
  // belongs to the whole process, so it is put back right after the close and before anything here
  // can throw.
  const mode_t old_mask = ::umask(private_file ? 077 : 022);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk shows up in the stream state tested below, before
    // the rename replaces the old file.
    out.close();
    ::umask(old_mask);
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  std::error_code error;
  fs::rename(temp, path, error);
  if (error) throw std::runtime_error("cannot rename " + temp.string() + ": " + error.message());
}

// The BIO reads straight from `bytes` without copying, so the string must outlive it.
// read_identity therefore keeps both texts in named locals.
BioPtr memory_bio(const std::string& bytes) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) fail("cannot allocate a buffer");
  return bio;
}

// The memory still belongs to the BIO; the returned string is a copy that stays valid after the
// BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(size)};
}

// Throws unless both files can be read, both parse, and the key matches the public key in the
// certificate. A caller never gets half an identity.
Identity read_identity(const fs::path& cert_path, const fs::path& key_path) {
  const std::string cert_text = read_file(cert_path);
  const std::string key_text = read_file(key_path);
  Identity identity;
  identity.cert.reset(PEM_read_bio_X509(memory_bio(cert_text).get(), nullptr, nullptr, nullptr));
  if (!identity.cert) fail("not a PEM certificate: " + cert_path.string());
  identity.key.reset(
      PEM_read_bio_PrivateKey(memory_bio(key_text).get(), nullptr, nullptr, nullptr));
  if (!identity.key) fail("not a PEM private key: " + key_path.string());
  if (X509_check_private_key(identity.cert.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error(key_path.string() + " does not belong to " + cert_path.string());
  }
  return identity;
}

// The key goes first. If a crash leaves a new key beside an old certificate, the match test in
// read_identity rejects the pair on the next start.
void write_identity(const Identity& identity, const fs::path& cert_path, const fs::path& key_path) {
  write_file(key_path, key_to_pem(identity.key.get()), true);
  write_file(cert_path, to_pem(identity.cert.get()), false);
}

// X509_check_ca gives 0 for a certificate that is no CA and different positive codes for the kinds
// of CA, hence the comparison with 1 or more.
bool is_ca(X509* cert) { return X509_check_ca(cert) >= 1; }

}  // namespace

PkeyPtr make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot generate an EC P-256 key");
  return key;
}

// The value uses OpenSSL's configuration syntax, and some values read the certificates in the
// context. "hash" needs the public key already set in `cert`, and "keyid:always" needs a subject
// key identifier already in `issuer`.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) fail(std::string("cannot build extension ") + OBJ_nid2sn(nid));
  const int ok = X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not the call worked, and only then
  // is the result checked.
  X509_EXTENSION_free(extension);
  check(ok, "cannot add an extension");
}

// Builds the unsigned part shared by the CA and server certificates. `from` and `until` are
// seconds relative to now, negative for the past. The caller still has to set the issuer, add
// extensions and sign.
X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name, long from, long until,
                 const std::string& organization) {
  X509Ptr cert(X509_new());
  if (!cert) fail("cannot allocate a certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2), "cannot set the version");

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 127 random bits stay below 2^127, so the number is never negative and fits in 16 bytes with
  // the sign bit clear.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    fail("cannot draw a serial number");
  }
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("cannot set the serial number");
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), until) == nullptr) {
    fail("cannot set the validity");
  }
  // This pointer refers to the name inside the certificate, so the entries added below change the
  // certificate directly and nothing has to be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name.c_str());
  const auto* org = reinterpret_cast<const unsigned char*>(organization.c_str());
  if (!organization.empty()) {
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0), "cannot set O");
  }
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0), "cannot set CN");
  check(X509_set_pubkey(cert.get(), key), "cannot set the public key");
  return cert;
}

Identity make_ca(const std::string& common_name) {
  Identity ca;
  ca.key = make_key();
  // From an hour ago: clock skew between the machines of a LAN.
  ca.cert = new_cert(ca.key.get(), common_name, -3600, 3650L * 24 * 3600);
  // Issuer equals subject because the CA signs itself.
  check(X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get())),
        "cannot set the issuer");
  add_extension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, validity, key and extensions; a
  // change after it would invalidate the certificate.
  if (X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) == 0) fail("cannot sign the CA");
  return ca;
}

Identity issue_server_cert(const Identity& ca, const std::string& ip, long from, long until) {
  Identity server;
  server.key = make_key();
  server.cert = new_cert(server.key.get(), ip, from, until);
  check(X509_set_issuer_name(server.cert.get(), X509_get_subject_name(ca.cert.get())),
        "cannot set the issuer");
  X509* issuer = ca.cert.get();
  add_extension(server.cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(server.cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(server.cert.get(), issuer, NID_subject_key_identifier, "hash");
  add_extension(server.cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  // Clients that connect by address match it against this entry rather than the common name. Text
  // that does not parse as an IP address makes add_extension throw.
  add_extension(server.cert.get(), issuer, NID_subject_alt_name, ("IP:" + ip).c_str());
  if (X509_sign(server.cert.get(), ca.key.get(), EVP_sha256()) == 0) {
    fail("cannot sign the server certificate");
  }
  return server;
}

// Decides whether a stored server certificate can be reused: right address, signed by this CA's
// key, matching private key, and valid now. A changed address or a newly made CA therefore leads
// to a new certificate.
bool server_cert_fits(const Identity& ca, const Identity& server, const std::string& ip) {
  X509* cert = server.cert.get();
  const bool fits = X509_check_ip_asc(cert, ip.c_str(), 0) == 1 &&
                    X509_verify(cert, X509_get0_pubkey(ca.cert.get())) == 1 &&
                    X509_check_private_key(cert, server.key.get()) == 1 &&
                    X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
                    X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
  // A failed check is a normal answer here, so its queued errors must not surface in a later
  // fail().
  ERR_clear_error();
  return fits;
}

// With an empty `data_dir` nothing is read or written and each call makes a fresh CA and server
// certificate. Otherwise the CA is settled first, since the server certificate is judged against
// it.
Credentials load_or_make(const fs::path& data_dir, const std::string& ip) {
  Credentials credentials;
  if (data_dir.empty()) {
    credentials.ca = make_ca();
    credentials.server = issue_server_cert(credentials.ca, ip);
    return credentials;
  }

  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error)
    throw std::runtime_error("cannot create " + data_dir.string() + ": " + error.message());
  const fs::path ca_cert = data_dir / "ca.crt";
  const fs::path ca_key = data_dir / "ca.key";
  const fs::path server_cert = data_dir / "server.crt";
  const fs::path server_key = data_dir / "server.key";

  // One CA file is enough to take the loading path. If its partner is missing, read_identity
  // throws, so a CA is created only when neither file is found.
  if (fs::exists(ca_cert, error) || fs::exists(ca_key, error)) {
    credentials.ca = read_identity(ca_cert, ca_key);
    if (!is_ca(credentials.ca.cert.get())) {
      throw std::runtime_error(ca_cert.string() + " is not a CA certificate");
    }
    credentials.ca_loaded = true;
  } else {
    credentials.ca = make_ca();
    write_identity(credentials.ca, ca_cert, ca_key);
  }

  // Here both files are required; a lone one is ignored and the pair is issued again and
  // overwritten.
  if (fs::exists(server_cert, error) && fs::exists(server_key, error)) {
    try {
      Identity server = read_identity(server_cert, server_key);
      if (server_cert_fits(credentials.ca, server, ip)) {
        credentials.server = std::move(server);
        credentials.server_loaded = true;
      }
    } catch (const std::runtime_error&) {  // NOLINT(bugprone-empty-catch)
      // A damaged server certificate is simply issued again; only the CA is precious.
    }
  }
  if (!credentials.server_loaded) {
    credentials.server = issue_server_cert(credentials.ca, ip);
    write_identity(credentials.server, server_cert, server_key);
  }
  return credentials;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot encode a certificate");
  return bio_text(bio.get());
}

// No cipher is passed, so the key comes out unencrypted. On disk its protection is the private
// mode that write_identity asks for.
std::string key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot encode a private key");
  }
  return bio_text(bio.get());
}

std::string to_der(X509* cert) {
  unsigned char* data = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free once copied. DER may contain zero bytes, so the string is built from the explicit
  // size.
  const int size = i2d_X509(cert, &data);
  if (size <= 0) fail("cannot encode a certificate");
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(data);
  return bytes;
}

}  // namespace demo
