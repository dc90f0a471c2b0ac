/*
 * Runs a DTLS handshake over in-memory buffers and turns its result into keys for SRTP and SRTCP.
 * A session borrows the certificate of a shared identity; received datagrams go into OpenSSL's
 * input BIO, after_io advances the handshake, and whatever OpenSSL wrote is cut into datagrams
 * that wait in a queue until the owner polls them. Keys are stored only after the peer's
 * certificate digest and the SRTP profile have been checked. SrtpSession is then built from those
 * keys and this end's role, with one libsrtp context for sending and one for receiving.
 */
#include "core/live/webrtc/dtls_srtp.hpp"

#include <mutex>

#include <fmt/core.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include "core/base/random.hpp"
#include "core/base/secure_compare.hpp"
#include "core/live/webrtc/wire_bytes.hpp"

namespace corvane::live::webrtc {
namespace {

// after_io checks the profile OpenSSL selected against the matching numeric id and slices the
// exported bytes by this profile's key and salt sizes, so a change here must be made in those
// places too.
constexpr char kSrtpProfile[] = "SRTP_AES128_CM_SHA1_80";
// The label DTLS-SRTP defines for the key exporter; both ends must use the same bytes or they
// derive different keys. It is passed with its length less one, leaving out the terminating zero.
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
constexpr std::chrono::milliseconds kMaxRto{16000};

// These deleters let unique_ptr release each object with OpenSSL's own free function, so the early
// error returns below release what was already made.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report a stale cause. With an empty queue the text is `what` alone.
std::string openssl_error(std::string_view what) {
  const auto code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buffer[256] = {};
  ERR_error_string_n(code, buffer, sizeof buffer);
  return fmt::format("{}: {}", what, buffer);
}

// Bytes 0A FF become "0A:FF": the colon goes before every byte but the first.
std::string hex_fingerprint(const unsigned char* digest, unsigned size) {
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

// OpenSSL's DTLS timer runs on the real clock; retransmission is driven by the owner's instants
// instead, so OpenSSL's own timer is set far beyond any handshake.
unsigned int far_timer(SSL*, unsigned int) { return 3600u * 1000000u; }

// Returning 1 lets the handshake go on with a self-signed certificate. The peer is authenticated
// by the digest comparison in after_io, which therefore must come before any key is handed out.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

void srtp_init_once() {
  // process-wide: OpenSSL's SRTP set-up is the library's, once per process
  static std::once_flag once;
  // srtp_create needs an initialised library, and sessions may be created from several threads;
  // call_once makes later callers wait until the first has finished.
  std::call_once(once, [] { srtp_init(); });
}

}  // namespace

struct DtlsIdentity::Handles {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

DtlsIdentity::DtlsIdentity() : handles_(std::make_unique<Handles>()) {}
// Defined here, where Handles is complete; unique_ptr could not delete it from the header, which
// only declares the type.
DtlsIdentity::~DtlsIdentity() = default;

Result<std::shared_ptr<const DtlsIdentity>> DtlsIdentity::generate() {
  std::shared_ptr<DtlsIdentity> identity(new DtlsIdentity());
  identity->handles_->key.reset(EVP_EC_gen("P-256"));
  if (!identity->handles_->key) return fail(openssl_error("ECDSA key generation failed"));
  identity->handles_->cert.reset(X509_new());
  X509* cert = identity->handles_->cert.get();
  if (!cert) return fail(openssl_error("certificate allocation failed"));
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  // The mask clears the top bit, giving a serial number of at most 31 bits.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), random_u32() & 0x7fffffff);
  // Validity starts a day in the past so that a peer whose clock runs behind does not see a
  // certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane"), -1, -1, 0);
  // Issuer equals subject, which together with signing by its own key makes the certificate
  // self-signed.
  X509_set_issuer_name(cert, name);
  if (X509_set_pubkey(cert, identity->handles_->key.get()) != 1 ||
      X509_sign(cert, identity->handles_->key.get(), EVP_sha256()) == 0) {
    return fail(openssl_error("certificate signing failed"));
  }
  // The digest covers the finished certificate, so it has to be taken after signing; any later
  // change to the certificate would make the fingerprint wrong.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &size) != 1) return fail(openssl_error("certificate digest failed"));
  identity->fingerprint_ = hex_fingerprint(digest, size);
  return std::shared_ptr<const DtlsIdentity>(std::move(identity));
}

struct DtlsSession::Handles {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  // The raw pointers stay usable for as long as ssl lives: SSL_set_bio hands both buffers to it,
  // and SSL_free releases them.
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
};

DtlsSession::DtlsSession() : handles_(std::make_unique<Handles>()) {}
DtlsSession::~DtlsSession() = default;

Result<std::unique_ptr<DtlsSession>> DtlsSession::create(std::shared_ptr<const DtlsIdentity> identity, DtlsRole role,
                                                         std::string expected_fingerprint) {
  if (!identity) return fail("no DTLS identity");
  std::unique_ptr<DtlsSession> s(new DtlsSession());
  s->identity_ = std::move(identity);
  s->role_ = role;
  s->expected_fingerprint_ = std::move(expected_fingerprint);
  auto& h = *s->handles_;
  h.ctx.reset(SSL_CTX_new(DTLS_method()));
  if (!h.ctx) return fail(openssl_error("DTLS context failed"));
  SSL_CTX* ctx = h.ctx.get();
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, s->identity_->handles().cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, s->identity_->handles().key.get()) != 1) {
    return fail(openssl_error("DTLS certificate setup failed"));
  }
  // SSL_CTX_set_tlsext_use_srtp returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfile) != 0) return fail(openssl_error("SRTP profile setup failed"));
  // The certificate is self-signed; it is checked against the offer's fingerprint after the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  // A memory buffer has no path to ask for an MTU, so the query is turned off and the limit is set
  // by hand with DTLS_set_link_mtu below.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  h.ssl.reset(SSL_new(ctx));
  if (!h.ssl) return fail(openssl_error("DTLS session failed"));
  h.in = BIO_new(BIO_s_mem());
  h.out = BIO_new(BIO_s_mem());
  // Neither buffer belongs to ssl yet, so both are freed by hand; BIO_free accepts the null one.
  if (!h.in || !h.out) {
    BIO_free(h.in);
    BIO_free(h.out);
    return fail("DTLS buffers failed");
  }
  // An empty memory BIO would otherwise read as end of file. With -1 it means "try again", which
  // after_io sees as SSL_ERROR_WANT_READ and treats as waiting for the next datagram.
  BIO_set_mem_eof_return(h.in, -1);
  SSL_set_bio(h.ssl.get(), h.in, h.out);
  DTLS_set_link_mtu(h.ssl.get(), kMtu);
  DTLS_set_timer_cb(h.ssl.get(), far_timer);
  if (role == DtlsRole::kServer) {
    SSL_set_accept_state(h.ssl.get());
  } else {
    SSL_set_connect_state(h.ssl.get());
  }
  return s;
}

// For the client, after_io makes OpenSSL write its first flight and arms the retransmission timer.
// The server has nothing to send until a datagram arrives.
Status DtlsSession::start(Instant now) {
  if (role_ != DtlsRole::kClient) return ok();
  return after_io(now);
}

// Empties the output BIO and regroups its bytes. The BIO is a plain byte stream without datagram
// borders, so the borders are found again from the record headers.
void DtlsSession::drain_output(std::vector<std::string>& datagrams) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const int n = BIO_read(handles_->out, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // Records packed into datagrams of at most the link MTU (a record never splits).
  std::string current;
  std::size_t at = 0;
  // A DTLS 1.2 record header is 13 bytes, its last two holding the body length. Records of 700 and
  // 600 bytes total 1300, above the 1200 limit, and go out as two datagrams; 700 and 400 share
  // one.
  while (at + 13 <= bytes.size()) {
    const std::size_t size = 13 + read16(bytes, at + 11);
    if (at + size > bytes.size()) break;
    if (!current.empty() && current.size() + size > kMtu) {
      datagrams.push_back(std::move(current));
      current.clear();
    }
    current.append(bytes, at, size);
    at += size;
  }
  if (!current.empty()) datagrams.push_back(std::move(current));
}

// The common step after each input: advance the handshake, queue the output, and on completion
// check the peer and export the keys. Each handshake or key error in here sets failed_, after
// which handle_datagram refuses input and handle_timeout sends nothing.
Status DtlsSession::after_io(Instant now) {
  SSL* ssl = handles_->ssl.get();
  if (!SSL_is_init_finished(ssl)) {
    const int r = SSL_do_handshake(ssl);
    if (r <= 0) {
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed_ = true;
        // A fatal handshake error may have left an alert in the output BIO; it is queued before
        // returning so that the peer can still learn of the failure.
        std::vector<std::string> alert;
        drain_output(alert);
        for (auto& d : alert) out_.push_back(std::move(d));
        return fail(openssl_error("DTLS handshake failed"));
      }
    }
  } else {
    // After the handshake only repeats of the peer's last flight arrive; reading lets OpenSSL
    // answer them with our last flight again.
    char buffer[2048];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
    // SSL_read can leave entries in the thread's error queue, and SSL_get_error consults that
    // queue, so leftovers could spoil the verdict on a later call.
    ERR_clear_error();
  }
  std::vector<std::string> datagrams;
  drain_output(datagrams);
  const bool finished = SSL_is_init_finished(ssl);
  if (!datagrams.empty()) {
    // New output before completion replaces the stored flight and restarts the back-off at one
    // second. Output written once the handshake has finished is sent but not stored, as the timer
    // is cleared just below.
    if (!finished) {
      last_flight_ = datagrams;
      rto_ = std::chrono::milliseconds(1000);
      retransmit_at_ = now + rto_;
    }
    for (auto& d : datagrams) out_.push_back(std::move(d));
  }
  if (finished) retransmit_at_.reset();
  // Runs once, on the first call that sees the handshake finished. keys_ is set last, so
  // established() stays false if any of these checks fails.
  if (finished && !keys_) {
    // The get0 form lends the certificate without adding a reference, so it must not be freed
    // here.
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (!peer) {
      failed_ = true;
      return fail("DTLS peer sent no certificate");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (X509_digest(peer, EVP_sha256(), digest, &size) != 1) {
      failed_ = true;
      return fail(openssl_error("peer certificate digest failed"));
    }
    // Both sides are raw digest bytes, not the colon-separated hex that DtlsIdentity offers.
    if (!constant_time_equals(std::string_view(reinterpret_cast<const char*>(digest), size), expected_fingerprint_)) {
      failed_ = true;
      return fail("DTLS peer certificate does not match the offered fingerprint");
    }
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
    if (!profile || profile->id != SRTP_AES128_CM_SHA1_80) {
      failed_ = true;
      return fail("DTLS peer did not agree on the SRTP profile");
    }
    // Two 16-byte keys and two 14-byte salts make 60 bytes, in the order client key, server key,
    // client salt, server salt. They start at 0, 16, 32 and 46; each key is joined with its own
    // salt because libsrtp takes them as one 30-byte string.
    unsigned char material[60];
    if (SSL_export_keying_material(ssl, material, sizeof material, kExporterLabel, sizeof kExporterLabel - 1, nullptr,
                                   0, 0) != 1) {
      failed_ = true;
      return fail(openssl_error("SRTP key export failed"));
    }
    const auto* m = reinterpret_cast<const char*>(material);
    SrtpKeys keys;
    keys.client_key_salt = std::string(m, 16) + std::string(m + 32, 14);
    keys.server_key_salt = std::string(m + 16, 16) + std::string(m + 46, 14);
    cleanse_bytes(material, sizeof material);
    keys_ = std::move(keys);
  }
  return ok();
}

Status DtlsSession::handle_datagram(Instant now, std::string_view datagram) {
  if (failed_) return fail("DTLS session has failed");
  if (BIO_write(handles_->in, datagram.data(), static_cast<int>(datagram.size())) !=
      static_cast<int>(datagram.size())) {
    return fail("DTLS input buffer failed");
  }
  return after_io(now);
}

void DtlsSession::handle_timeout(Instant now) {
  if (failed_ || !retransmit_at_ || now < *retransmit_at_) return;
  // The last flight again, byte for byte: a copy the peer already has is dropped by its replay check.
  for (const auto& d : last_flight_) out_.push_back(d);
  // The waits grow 1, 2, 4, 8 and 16 seconds and then stay at 16. There is no limit on the number
  // of repeats here; giving up is left to the owner.
  rto_ = std::min(rto_ * 2, kMaxRto);
  retransmit_at_ = now + rto_;
}

std::optional<DtlsSession::Instant> DtlsSession::next_timeout() const { return retransmit_at_; }

std::optional<std::string> DtlsSession::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  auto d = std::move(out_.front());
  out_.pop_front();
  return d;
}

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(const SrtpKeys& keys, DtlsRole role) {
  if (keys.client_key_salt.size() != 30 || keys.server_key_salt.size() != 30) return fail("bad SRTP key length");
  srtp_init_once();
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  // Builds one libsrtp context. `out` is written only on success, so a failure leaves the member
  // null and the destructor passes over it.
  auto make = [](const std::string& key_salt, srtp_ssrc_type_t type, void** out) -> Status {
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = type;
    std::string copy = key_salt;
    policy.key = reinterpret_cast<unsigned char*>(copy.data());
    // The replay window accepts packets up to about 1024 behind the newest one, and
    // allow_repeat_tx 0 refuses to protect the same packet index twice.
    policy.window_size = 1024;
    policy.allow_repeat_tx = 0;
    srtp_t session = nullptr;
    const auto status = srtp_create(&session, &policy);
    cleanse_bytes(copy.data(), copy.size());
    if (status != srtp_err_status_ok) return failf("srtp_create failed ({})", static_cast<int>(status));
    *out = session;
    return ok();
  };
  // Each end protects with the key named after its own DTLS role. As server, we send with the
  // server key and receive with the client key; swapping them would make every authentication
  // check fail.
  const auto& ours = role == DtlsRole::kServer ? keys.server_key_salt : keys.client_key_salt;
  const auto& theirs = role == DtlsRole::kServer ? keys.client_key_salt : keys.server_key_salt;
  if (auto r = make(ours, ssrc_any_outbound, &s->outbound_); !r) return std::unexpected(r.error());
  if (auto r = make(theirs, ssrc_any_inbound, &s->inbound_); !r) return std::unexpected(r.error());
  return s;
}

SrtpSession::~SrtpSession() {
  if (outbound_) srtp_dealloc(static_cast<srtp_t>(outbound_));
  if (inbound_) srtp_dealloc(static_cast<srtp_t>(inbound_));
}

namespace {

template <class F>
Result<std::string> run_srtp(std::string_view packet, std::size_t room, F&& call, const char* what) {
  if (packet.size() > 65535) return failf("{}: packet too large", what);
  std::string buffer(packet.size() + room, '\0');
  std::copy(packet.begin(), packet.end(), buffer.begin());
  int len = static_cast<int>(packet.size());
  const auto status = call(buffer.data(), &len);
  if (status != srtp_err_status_ok) return failf("{} failed ({})", what, static_cast<int>(status));
  buffer.resize(static_cast<std::size_t>(len));
  return buffer;
}

}  // namespace

Result<std::string> SrtpSession::protect_rtp(std::string_view packet) {
  // 12 bytes is the fixed RTP header; for RTCP below, 8 bytes cover the common header and the
  // sender's SSRC.
  if (packet.size() < 12) return fail("RTP packet too short");
  return run_srtp(
      packet, SRTP_MAX_TRAILER_LEN,
      [this](char* b, int* len) { return srtp_protect(static_cast<srtp_t>(outbound_), b, len); }, "srtp_protect");
}

Result<std::string> SrtpSession::protect_rtcp(std::string_view packet) {
  if (packet.size() < 8) return fail("RTCP packet too short");
  return run_srtp(
      packet, SRTP_MAX_TRAILER_LEN + 4,
      [this](char* b, int* len) { return srtp_protect_rtcp(static_cast<srtp_t>(outbound_), b, len); },
      "srtp_protect_rtcp");
}

Result<std::string> SrtpSession::unprotect_rtp_for_tests(std::string_view packet) {
  if (packet.size() < 12) return fail("SRTP packet too short");
  return run_srtp(
      packet, 0, [this](char* b, int* len) { return srtp_unprotect(static_cast<srtp_t>(inbound_), b, len); },
      "srtp_unprotect");
}

Result<std::string> SrtpSession::unprotect_rtcp(std::string_view packet) {
  if (packet.size() < 8) return fail("SRTCP packet too short");
  // Unprotecting only removes bytes, so no spare room is needed.
  return run_srtp(
      packet, 0, [this](char* b, int* len) { return srtp_unprotect_rtcp(static_cast<srtp_t>(inbound_), b, len); },
      "srtp_unprotect_rtcp");
}

}  // namespace corvane::live::webrtc
