#include "rtc/dtls.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/random.h"

namespace ze::rtc {

struct DtlsCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string fingerprint;
  DtlsCertificate() = default;
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;
  ~DtlsCertificate() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

namespace {

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unbekannter Fehler";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::optional<std::string> digest_text(X509* cert, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!md || X509_digest(cert, md, buf, &len) != 1) return std::nullopt;
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", buf[i]);
  return out;
}

const EVP_MD* digest_by_name(std::string_view alg) {
  if (alg == "sha-1") return EVP_sha1();
  if (alg == "sha-224") return EVP_sha224();
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  return nullptr;
}

bool same_hex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Accept any certificate during the handshake: the peer is identified by
// the fingerprint from its description, checked once the handshake ends.
int accept_for_fingerprint_check(int, X509_STORE_CTX*) {
  return 1;
}

constexpr std::size_t kRecordHeader = 13;

}  // namespace

Result<DtlsCertificatePtr> make_dtls_certificate() {
  auto c = std::make_shared<DtlsCertificate>();
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  if (!c->key || !c->cert) return fail("DTLS-Zertifikat: " + openssl_error());
  X509_set_version(c->cert, 2);
  std::uint8_t serial[8];
  if (auto ok = random_bytes(serial); !ok) return fail("DTLS-Zertifikat: " + ok.error());
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c->cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("z-elmora"), -1,
                             -1, 0);
  X509_set_issuer_name(c->cert, name);
  X509_set_pubkey(c->cert, c->key);
  if (X509_sign(c->cert, c->key, EVP_sha256()) == 0) return fail("DTLS-Zertifikat: " + openssl_error());
  c->fingerprint = *digest_text(c->cert, EVP_sha256());
  return DtlsCertificatePtr(std::move(c));
}

std::string certificate_fingerprint(const DtlsCertificate& c) {
  return c.fingerprint;
}

struct Dtls::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  bool client = false;
  std::size_t mtu = 1200;
  std::string remote_alg, remote_fp;
  std::optional<SrtpKeys> keys;
  bool failed = false;
  bool started = false;
  std::deque<Bytes> out;

  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // Pending output cut into datagrams at record boundaries, each at most mtu.
  void drain() {
    Bytes all;
    char buf[4096];
    int n;
    while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) all.insert(all.end(), buf, buf + n);
    std::size_t i = 0;
    Bytes dgram;
    while (i + kRecordHeader <= all.size()) {
      std::size_t len = kRecordHeader + get16(&all[i + 11]);
      if (i + len > all.size()) break;
      if (!dgram.empty() && dgram.size() + len > mtu) out.push_back(std::exchange(dgram, {}));
      dgram.insert(dgram.end(), all.begin() + i, all.begin() + i + len);
      i += len;
    }
    if (!dgram.empty()) out.push_back(std::move(dgram));
  }

  Status step() {
    if (failed) return fail("DTLS beendet");
    if (!SSL_is_init_finished(ssl)) {
      int r = SSL_do_handshake(ssl);
      drain();
      if (r != 1) {
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return {};
        failed = true;
        return fail("DTLS-Handshake: " + openssl_error());
      }
      return finish_handshake();
    }
    // No application data travels over DTLS here; read to see alerts.
    char buf[2048];
    int r = SSL_read(ssl, buf, sizeof buf);
    drain();
    if (r <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) failed = true;
    ERR_clear_error();
    return {};
  }

  Status finish_handshake() {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) {
      failed = true;
      return fail("DTLS: Gegenseite ohne Zertifikat");
    }
    auto fp = digest_text(peer, digest_by_name(remote_alg));
    X509_free(peer);
    if (!fp || !same_hex(*fp, remote_fp)) {
      failed = true;
      return fail("DTLS: Fingerabdruck der Gegenseite stimmt nicht");
    }
    SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
    if (!profile || profile->id != SRTP_AES128_CM_SHA1_80) {
      failed = true;
      return fail("DTLS: kein SRTP-Profil vereinbart");
    }
    std::uint8_t m[60];
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl, m, sizeof m, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
      failed = true;
      return fail("DTLS: Schluessel nicht ableitbar");
    }
    // Layout: client key, server key, client salt, server salt.
    SrtpKeys k;
    const std::uint8_t* ck = m;
    const std::uint8_t* sk = m + 16;
    const std::uint8_t* cs = m + 32;
    const std::uint8_t* ss = m + 46;
    auto fill = [](std::array<std::uint8_t, 30>& dst, const std::uint8_t* key, const std::uint8_t* salt) {
      std::copy(key, key + 16, dst.begin());
      std::copy(salt, salt + 14, dst.begin() + 16);
    };
    fill(k.local, client ? ck : sk, client ? cs : ss);
    fill(k.remote, client ? sk : ck, client ? ss : cs);
    OPENSSL_cleanse(m, sizeof m);
    keys = k;
    return {};
  }
};

Dtls::Dtls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dtls::Dtls(Dtls&&) noexcept = default;
Dtls& Dtls::operator=(Dtls&&) noexcept = default;
Dtls::~Dtls() = default;

Result<Dtls> Dtls::create(const DtlsCertificate& cert, bool client, std::size_t mtu) {
  auto impl = std::make_unique<Impl>();
  impl->client = client;
  impl->mtu = mtu;
  impl->ctx = SSL_CTX_new(DTLS_method());
  if (!impl->ctx) return fail("DTLS: " + openssl_error());
  SSL_CTX_set_min_proto_version(impl->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(impl->ctx, cert.cert) != 1 || SSL_CTX_use_PrivateKey(impl->ctx, cert.key) != 1)
    return fail("DTLS: " + openssl_error());
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     accept_for_fingerprint_check);
  // set_tlsext_use_srtp returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(impl->ctx, "SRTP_AES128_CM_SHA1_80") != 0)
    return fail("DTLS: " + openssl_error());
  impl->ssl = SSL_new(impl->ctx);
  impl->rbio = BIO_new(BIO_s_mem());
  impl->wbio = BIO_new(BIO_s_mem());
  if (!impl->ssl || !impl->rbio || !impl->wbio) {
    BIO_free(impl->rbio);
    BIO_free(impl->wbio);
    return fail("DTLS: " + openssl_error());
  }
  BIO_set_mem_eof_return(impl->rbio, -1);
  SSL_set_bio(impl->ssl, impl->rbio, impl->wbio);
  SSL_set_options(impl->ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(impl->ssl, static_cast<long>(mtu));
  if (client)
    SSL_set_connect_state(impl->ssl);
  else
    SSL_set_accept_state(impl->ssl);
  return Dtls(std::move(impl));
}

bool Dtls::client() const {
  return impl_->client;
}

void Dtls::set_remote_fingerprint(std::string algorithm, std::string fingerprint) {
  impl_->remote_alg = std::move(algorithm);
  impl_->remote_fp = std::move(fingerprint);
}

Status Dtls::start() {
  if (impl_->started) return {};
  impl_->started = true;
  return impl_->client ? impl_->step() : Status{};
}

Status Dtls::handle_receive(ByteView d) {
  if (impl_->failed) return fail("DTLS beendet");
  BIO_write(impl_->rbio, d.data(), static_cast<int>(d.size()));
  impl_->started = true;
  return impl_->step();
}

void Dtls::handle_timeout(Instant) {
  if (impl_->failed || !impl_->started || SSL_is_init_finished(impl_->ssl)) return;
  if (DTLSv1_handle_timeout(impl_->ssl) < 0) impl_->failed = true;  // too many retransmissions
  impl_->drain();
}

std::optional<Bytes> Dtls::poll_datagram() {
  if (impl_->out.empty()) return std::nullopt;
  Bytes d = std::move(impl_->out.front());
  impl_->out.pop_front();
  return d;
}

std::optional<Instant> Dtls::next_timeout(Instant now) const {
  if (impl_->failed || !impl_->started || SSL_is_init_finished(impl_->ssl)) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(impl_->ssl, &tv) != 1) return std::nullopt;
  return now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

bool Dtls::connected() const {
  return impl_->keys.has_value();
}
std::optional<SrtpKeys> Dtls::keys() const {
  return impl_->keys;
}
bool Dtls::failed() const {
  return impl_->failed;
}

}  // namespace ze::rtc
