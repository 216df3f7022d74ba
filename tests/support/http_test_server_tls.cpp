// The test server's TLS layer, with OpenSSL: a server context from PEM text, and sessions whose
// bytes go through the platform's socket calls (never a signal when the peer is gone).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "support/http_test_server_io.h"

namespace trovela::test::http_io {
namespace {

[[noreturn]] void fail(const std::string& what) {
  char text[256] = "";
  // Reports the oldest queued error; the rest are dropped so that they do not affect the next
  // OpenSSL call on this thread.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("TLS " + what + ": " + text);
}

// A BIO over a non-blocking socket of http_io: the retry flags tell OpenSSL to come back.
int bio_write(BIO* bio, const char* data, int size) {
  // A leftover retry flag would make a real failure look like a request to try again.
  BIO_clear_retry_flags(bio);
  const long n =
      send_some(reinterpret_cast<Socket>(BIO_get_data(bio)), data, static_cast<std::size_t>(size));
  if (n == kWantWrite) BIO_set_retry_write(bio);
  return n >= 0 ? static_cast<int>(n) : -1;
}

int bio_read(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  const long n =
      receive(reinterpret_cast<Socket>(BIO_get_data(bio)), buffer, static_cast<std::size_t>(size));
  if (n == kWouldBlock) BIO_set_retry_read(bio);
  // 0 passes through with no retry flag set, which OpenSSL takes as the end of input.
  return n >= 0 ? static_cast<int>(n) : -1;
}

// OpenSSL flushes the BIO during the handshake and needs a 1 back; nothing is buffered here, so
// there is nothing to do.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  // Built once, even when several connection threads arrive together, and kept for the life of the
  // process; if fail throws, the next call tries again.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test socket");
    if (m == nullptr) fail("BIO method");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

class TlsStream : public Stream {
 public:
  TlsStream(const std::shared_ptr<void>& context, Socket socket)
      : ssl_(SSL_new(static_cast<SSL_CTX*>(context.get()))), socket_(socket) {
    if (ssl_ == nullptr) fail("session");
    BIO* bio = BIO_new(socket_method());
    if (bio == nullptr) {
      // The destructor does not run for a constructor that throws, so the session is freed by
      // hand.
      SSL_free(ssl_);
      fail("BIO");
    }
    // The data pointer holds the socket's number itself, not an address; bio_read and bio_write
    // cast it back.
    BIO_set_data(bio, reinterpret_cast<void*>(socket));
    // The session takes over the BIO for both directions, so SSL_free frees it too; the socket
    // stays open for the caller to close.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
  }
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  long read(char* buffer, std::size_t size) override {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buffer, size, &n) == 1) return static_cast<long>(n);
    return outcome(SSL_get_error(ssl_, 0));
  }
  long write(const char* data, std::size_t size) override {
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data, size, &n) == 1) return static_cast<long>(n);
    const long result = outcome(SSL_get_error(ssl_, 0));
    // 0 means the peer has ended its side, which is no progress for a write, so it is reported as
    // a failure.
    return result == 0 ? kFailed : result;
  }
  void finish() override {
    SSL_shutdown(ssl_);  // our close_notify; the peer's is not waited for
    shutdown_write(socket_);
  }

 private:
  static long outcome(int error) {
    // SSL_get_error consults the thread's error queue, so an entry left behind could turn a later
    // want-read into a failure. The code passed in was worked out before this clears the queue.
    ERR_clear_error();
    switch (error) {
      case SSL_ERROR_WANT_READ:
        return kWouldBlock;
      case SSL_ERROR_WANT_WRITE:
        return kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        return kFailed;
    }
  }

  SSL* ssl_;
  Socket socket_;
};

}  // namespace

std::shared_ptr<void> tls_context(const std::string& certificate_pem, const std::string& key_pem) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) fail("context");
  const std::unique_ptr<BIO, decltype(&BIO_free)> chain(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
  // SSL_CTX_use_certificate takes its own reference, so leaf is freed on both paths; X509_free
  // accepts null.
  if (leaf == nullptr || SSL_CTX_use_certificate(context.get(), leaf) != 1) {
    X509_free(leaf);
    fail("certificate");
  }
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns extra, so it is freed here on failure alone.
    if (SSL_CTX_add0_chain_cert(context.get(), extra) != 1) {
      X509_free(extra);
      fail("chain certificate");
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  const std::unique_ptr<BIO, decltype(&BIO_free)> key_text(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr);
  if (key == nullptr || SSL_CTX_use_PrivateKey(context.get(), key) != 1) {
    EVP_PKEY_free(key);
    fail("key");
  }
  EVP_PKEY_free(key);
  // Catches a certificate and key that each load but do not belong together now, rather than in a
  // later handshake.
  if (SSL_CTX_check_private_key(context.get()) != 1) fail("key does not match the certificate");
  // The conversion to a shared pointer to void keeps SSL_CTX_free as the deleter.
  return context;
}

std::unique_ptr<Stream> tls_stream(const std::shared_ptr<void>& context, Socket socket) {
  return std::make_unique<TlsStream>(context, socket);
}

}  // namespace trovela::test::http_io
