/*
 * Builds OpenSSL client contexts and runs TLS client handshakes over Asio TCP sockets. A builder
 * fills an SSL_CTX with version limits and trusted roots, or with verification off, and wraps it
 * in a shared TlsClientConfig. tls_client_handshake takes that config, sets the server name and
 * the name check on the new session, and hands the socket back as an encrypted ByteStream. The
 * verify flag is stored at build time and read again at the handshake, so the name check and the
 * context's verify mode agree. OpenSSL's per-thread error queue is shared state, which is why
 * several paths clear it.
 */
#include "vmk_common/net/verifier.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tls_session.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/net/deadline.hpp"

namespace vmk_common {

// Each array entry is one PEM text that may hold several certificates; the count is of entries,
// not of certificates.
extern const std::string_view kBuiltinTrustAnchorsPem[];
extern const std::size_t kBuiltinTrustAnchorCount;

namespace {

constexpr std::string_view kTarget = "vmk_common::verifier";

// Signature schemes offered when any certificate is accepted, in this order.
constexpr const char* kAcceptAnySigalgs =
    "RSA+SHA1:ECDSA+SHA1:RSA+SHA256:ECDSA+SHA256:RSA+SHA384:ECDSA+SHA384:RSA+SHA512:ECDSA+SHA512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

// Appends the oldest queued OpenSSL error to the text, if there is one. It has to run right after
// the failing call, before another OpenSSL call can change the queue.
std::string openssl_error_text(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Entries left in this thread's queue could be taken for the cause of a later, unrelated TLS
  // operation.
  ERR_clear_error();
  return text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of one PEM text; anything that does not parse is skipped.
std::vector<X509Ptr> certificates_from_pem(std::string_view pem) {
  std::vector<X509Ptr> out;
  // The BIO reads the caller's memory in place, so the text must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    out.emplace_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// Appends to certs and leaves earlier entries alone. A file that cannot be opened adds one error;
// a readable file without certificates adds neither a certificate nor an error.
void load_pem_file(const std::filesystem::path& path, std::vector<X509Ptr>& certs,
                   std::vector<Error>& errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors.push_back(Error::from_errno(errno, path.string()));
    return;
  }
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (auto& cert : certificates_from_pem(pem))
    certs.push_back(std::move(cert));
}

// The system roots: the certificates of "SSL_CERT_FILE" and "SSL_CERT_DIR" when either is set, else
// the system's bundle. Errors are collected; loading goes on.
std::vector<X509Ptr> load_system_roots(std::vector<Error>& errors) {
  std::vector<X509Ptr> certs;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // One variable is enough to replace the default bundle, and with both set both sources are read.
  // A variable that is set but empty still counts as set.
  if (file == nullptr && dir == nullptr) {
    load_pem_file(X509_get_default_cert_file(), certs, errors);
    return certs;
  }
  if (file != nullptr) load_pem_file(file, certs, errors);
  if (dir != nullptr) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
      errors.push_back(Error{error_kind_from_errno(ec.value()), std::string(dir) + ": " + ec.message()});
    // Entries directly in the directory are read, without descending into subdirectories.
    // increment() overwrites ec, so a failed is_regular_file() on one entry does not end the loop,
    // while a failed increment does.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) load_pem_file(it->path(), certs, errors);
    }
  }
  return certs;
}

// Joins the errors into one log line; an empty list gives "[]".
std::string errors_debug(const std::vector<Error>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("Error {{ kind: {}, text: \"{}\" }}", error_kind_name(errors[i].kind), errors[i].text);
  }
  return out + "]";
}

// The caller owns the returned context until it passes it to Impl. Compression is off because it
// makes record sizes depend on the plaintext.
SSL_CTX* new_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  return ctx;
}

}  // namespace

struct TlsClientConfig::Impl {
  explicit Impl(SSL_CTX* ctx, bool verify) : context(ctx), verify_server(verify) {}
  boost::asio::ssl::context context;  // owns the SSL_CTX
  bool verify_server;
};

TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Deleting through a unique_ptr needs the complete type, so the destructor is defined here, after
// Impl.
TlsClientConfig::~TlsClientConfig() = default;
bool TlsClientConfig::verifies_server() const {
  return impl_->verify_server;
}

// Both contexts end up holding a reference to the same store, so either may be freed first, and a
// certificate added through one is seen by the other. The target's previous store is released. The
// verify mode is not carried over.
void share_trust_store(const TlsClientConfig& config, ssl_ctx_st* target) {
  SSL_CTX* own = const_cast<TlsClientConfig&>(config).impl().context.native_handle();
  SSL_CTX_set1_cert_store(target, SSL_CTX_get_cert_store(own));
}

std::size_t builtin_trust_anchor_count() {
  return kBuiltinTrustAnchorCount;
}

// The config takes ownership of ctx at once, so each later return on failure frees it, and the raw
// pointer stays usable while config lives. With accept_invalid the function returns before any
// root is loaded.
Result<std::shared_ptr<TlsClientConfig>> build_builtin_tls_config(bool accept_invalid) {
  SSL_CTX* ctx = new_client_ctx();
  if (ctx == nullptr) return fail(ErrorKind::Other, openssl_error_text("cannot create the TLS client"));
  auto config =
      std::make_shared<TlsClientConfig>(std::make_unique<TlsClientConfig::Impl>(ctx, !accept_invalid));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (accept_invalid) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // The list only widens what is offered; the defaults serve when this build refuses it.
    if (SSL_CTX_set1_sigalgs_list(ctx, kAcceptAnySigalgs) != 1) ERR_clear_error();
    return config;
  }
  // The store still belongs to ctx and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::size_t anchors = 0;
  for (std::size_t i = 0; i < kBuiltinTrustAnchorCount; ++i) {
    for (const auto& cert : certificates_from_pem(kBuiltinTrustAnchorsPem[i])) {
      // The store takes its own reference, so the smart pointer may drop its one at the end of the
      // loop.
      if (X509_STORE_add_cert(store, cert.get()) == 1) ++anchors;
    }
  }
  // Trouble with the system roots is logged but not fatal, since the built-in anchors may suffice.
  std::vector<Error> errors;
  auto system_roots = load_system_roots(errors);
  if (!errors.empty())
    VMK_WARN(kTarget, "native root CA certificate loading errors: {}", errors_debug(errors));
  for (const auto& cert : system_roots) {
    // A root that is already in the store, or is no usable anchor, is skipped silently.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++anchors;
  }
  // Refused certificates leave entries in the error queue.
  ERR_clear_error();
  // With an empty store no server certificate could be verified, so the build fails here rather
  // than at each handshake.
  if (anchors == 0) return fail(ErrorKind::Other, "no trust anchors for the TLS client");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

// Differs from the built-in variant in its roots, which come from OpenSSL's default locations, and
// in its versions: the floor is TLS 1.0 and no ceiling is set. Anchors are not counted here, so an
// empty system store shows up first as a failed handshake.
Result<std::shared_ptr<TlsClientConfig>> build_platform_tls_config(bool accept_invalid) {
  SSL_CTX* ctx = new_client_ctx();
  if (ctx == nullptr) return fail(ErrorKind::Other, openssl_error_text("cannot create the TLS client"));
  auto config =
      std::make_shared<TlsClientConfig>(std::make_unique<TlsClientConfig::Impl>(ctx, !accept_invalid));
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  if (accept_invalid) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return config;
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(ErrorKind::Other, openssl_error_text("cannot load the system roots"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

// Takes IPv4 and unbracketed IPv6 text: "::1" parses, "[::1]" does not.
bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);  // only whether it parses counts
  return !ec;
}

bool is_valid_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // The loop runs one step past the end so that the last label meets the same checks as the
  // others; the size test comes first and keeps host[i] in range.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      // label is at least 1 here, so both indexes are valid. For "a.bc" at i = 4, label is 2, and
      // the checks look at host[3] 'c' and host[2] 'b'.
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return !is_ip_literal(host);
}

namespace {

class TlsByteStream final : public ByteStream {
 public:
  // config_ must stay declared before stream_: members are initialised in that order, and stream_
  // reads the context through config_ after the parameter has been moved from.
  TlsByteStream(TcpSocket socket, std::shared_ptr<TlsClientConfig> config)
      : config_(std::move(config)), stream_(std::move(socket), config_->impl().context) {}

  boost::asio::ssl::stream<TcpSocket>& stream() { return stream_; }

  // A result of 0 marks the end of the stream, so callers should pass a non-empty dst.
  // redirect_error puts failures into ec instead of throwing them out of the co_await.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> dst) override {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stream_.async_read_some(boost::asio::buffer(dst.data(), dst.size()),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A peer that closes without close_notify ends the stream all the same.
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) co_return 0;
    if (ec) co_return std::unexpected(error_from_asio(ec));
    co_return n;
  }

  // Completes once the whole span is written or an error occurs, and part of the data may have
  // gone out before an error. The bytes must stay alive until then.
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(error_from_asio(ec));
    co_return Result<void>{};
  }

  TcpSocket& tcp_socket() override { return stream_.next_layer(); }

 private:
  std::shared_ptr<TlsClientConfig> config_;  // outlives the session that uses its context
  boost::asio::ssl::stream<TcpSocket> stream_;
};

}  // namespace

// Gives null for a stream that is not TLS. The pointer is borrowed and ends with the stream.
boost::asio::ssl::stream<TcpSocket>* tls_session_of(ByteStream& stream) {
  auto* tls = dynamic_cast<TlsByteStream*>(&stream);
  return tls != nullptr ? &tls->stream() : nullptr;
}

boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> tls_client_handshake(
    TcpSocket socket, std::shared_ptr<TlsClientConfig> config, std::string server_name) {
  // Has to be read before config is moved into the stream below.
  const bool verify = config->verifies_server();
  auto tls = std::make_unique<TlsByteStream>(std::move(socket), std::move(config));
  SSL* ssl = tls->stream().native_handle();
  const bool ip = is_ip_literal(server_name);
  // The server name extension carries DNS names, not addresses, so it is left out for an IP
  // literal.
  if (!ip && SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
    co_return std::unexpected(Error{ErrorKind::InvalidInput, openssl_error_text("invalid server name")});
  }
  // Chain verification alone accepts a certificate issued for any host; this ties it to
  // server_name. It must be set before the handshake, during which the certificate is checked.
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Names must match a subjectAltName entry; the subject's common name is not used as a
    // fallback.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    if (set != 1) {
      co_return std::unexpected(Error{ErrorKind::InvalidInput, openssl_error_text("invalid server name")});
    }
  }
  boost::system::error_code ec;
  co_await tls->stream().async_handshake(boost::asio::ssl::stream_base::client,
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    std::string text = ec.message();
    // The verify result gives the concrete reason, such as an expired certificate, which the
    // generic handshake error lacks. ssl is still valid because tls owns it until the return.
    if (const long result = SSL_get_verify_result(ssl); verify && result != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(result));
    }
    co_return std::unexpected(Error{ErrorKind::InvalidData, std::move(text)});
  }
  co_return std::unique_ptr<ByteStream>(std::move(tls));
}

}  // namespace vmk_common
