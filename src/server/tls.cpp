// TLS server configuration from PEM files, with ALPN offering h2 and http/1.1.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/log.hpp"
#include "server/detail/net.hpp"

namespace halvex::server {

namespace {

// unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Takes the oldest error in the thread's OpenSSL queue and drops the rest, so that a later failure
// is not reported with a stale reason.
std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Result<std::string> read_all(std::FILE* f, const std::string& path) {
  std::string out;
  char buf[8192];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of file or an error, and ferror tells them apart. A file of exactly
    // 8192 bytes takes a second read, which returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f)) return fail(Error::from_errno(errno, "read " + path + ": "));
      break;
    }
  }
  return out;
}

// Other names, "ENCRYPTED PRIVATE KEY" among them, are skipped; a file with no other key ends in
// "No private key found".
bool is_key_section(std::string_view name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY";
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // Server preference: h2, then http/1.1.
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // Each name in the list follows its length byte, 12 bytes in all, and the - 1 leaves out the
  // literal's closing NUL. The function may set `selected` even when nothing matches, so `*out` is
  // assigned after the check. The list is static because the chosen pointer is read after this
  // callback returns.
  if (SSL_select_next_proto(&selected, outlen, kProtos, sizeof kProtos - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// The PEM sections are parsed into owned objects first and the context is built last, so any
// failure returns an error and no half-configured context.
Result<std::shared_ptr<const TlsConfig>> load_tls_config(const std::string& cert_path,
                                                         const std::string& key_path) {
  File cert_file(std::fopen(cert_path.c_str(), "rb"));
  if (!cert_file) {
    return fail(ErrorKind::Internal,
                fmt::format("Failed to open TLS cert {}: {}", cert_path, std::strerror(errno)));
  }
  File key_file(std::fopen(key_path.c_str(), "rb"));
  if (!key_file) {
    return fail(ErrorKind::Internal,
                fmt::format("Failed to open TLS key {}: {}", key_path, std::strerror(errno)));
  }
  auto cert_pem = read_all(cert_file.get(), cert_path);
  if (!cert_pem) return fail(ErrorKind::Internal, cert_pem.error().message);
  cert_file.reset();
  auto key_pem = read_all(key_file.get(), key_path);
  if (!key_pem) return fail(ErrorKind::Internal, key_pem.error().message);
  key_file.reset();

  // Every certificate section, in file order.
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  {
    // The BIO reads from the string without copying it, so `cert_pem` must stay unchanged while
    // the BIO lives.
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
    while (true) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        unsigned long e = ERR_peek_last_error();
        // OpenSSL reports the end of the input as a missing start line, so this is the normal way
        // out of the loop. The error is cleared so that it does not turn up in a later message.
        // Other reasons, such as damaged base64, fail the load.
        if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;
        }
        return fail(ErrorKind::Internal,
                    fmt::format("Invalid TLS cert file {}: {}", cert_path, ssl_error_text()));
      }
      std::string section = name;
      // d2i_X509 moves the pointer it is given, so it gets a copy and `data` can still be freed.
      const unsigned char* p = data;
      X509* x = section == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : nullptr;
      // The result is noted before the return, so the three buffers are freed on the failure path
      // too.
      bool bad = section == "CERTIFICATE" && x == nullptr;
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (bad) {
        return fail(ErrorKind::Internal, fmt::format("Invalid certificate in TLS cert file {}: {}",
                                                     cert_path, ssl_error_text()));
      }
      // Sections of another kind are skipped, so the file may also hold a key.
      if (x != nullptr) chain.emplace_back(x);
    }
  }
  if (chain.empty()) return fail(ErrorKind::Internal, "No certificate found in TLS cert file");

  // The first private key section.
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    // Reading stops at the first key; sections after it are not parsed.
    while (!key) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        unsigned long e = ERR_peek_last_error();
        if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;
        }
        return fail(ErrorKind::Internal,
                    fmt::format("Invalid TLS key file {}: {}", key_path, ssl_error_text()));
      }
      std::string section = name;
      bool wanted = is_key_section(section);
      EVP_PKEY* k = nullptr;
      if (wanted) {
        // Re-encode the section alone and let OpenSSL decode any key format from it.
        std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
        PEM_write_bio(mem.get(), name, header, data, len);
        k = PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr);
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      // A key section that does not decode fails the load; no later key is tried.
      if (wanted && k == nullptr) {
        return fail(ErrorKind::Internal, fmt::format("Invalid private key in TLS key file {}: {}",
                                                     key_path, ssl_error_text()));
      }
      if (k != nullptr) key.reset(k);
    }
  }
  if (!key) return fail(ErrorKind::Internal, "No private key found in TLS key file");

  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  // The first certificate in the file has to be the server's own, with its issuers after it. The
  // context takes its own reference, so `chain` may free its objects on return.
  if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) {
    return fail(ErrorKind::Internal, fmt::format("Invalid TLS certificate: {}", ssl_error_text()));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The add1 form takes a reference of its own; add0 would take over the pointer, and `chain`
    // would then free it a second time.
    if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) {
      return fail(ErrorKind::Internal,
                  fmt::format("Invalid TLS certificate chain: {}", ssl_error_text()));
    }
  }
  // The certificate must be set before the key, since OpenSSL compares the key with the
  // certificate already in the context.
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return fail(ErrorKind::Internal,
                fmt::format("TLS certificate and private key do not match: {}", ssl_error_text()));
  }
  SSL_CTX_set_alpn_select_cb(native, &select_alpn, nullptr);
  log::info("halvex_server", "TLS enabled", {{"cert", cert_path}, {"key", key_path}});
  // Moving the context hands over the same native object, so the settings made through `native`
  // stay in force.
  return std::make_shared<const TlsConfig>(std::move(ctx));
}

}  // namespace halvex::server
