#pragma once
// DTLS 1.2 handshakes with the "SRTP_AES128_CM_SHA1_80" profile (OpenSSL) and SRTP/SRTCP protection
// (libsrtp2). Sans-I/O: the owner feeds received records and time-outs with its own instants and
// polls the datagrams to send; retransmission follows those instants, not the real clock.
// Each object lives on its owner's thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace corvane::live::webrtc {

// A self-signed ECDSA P-256 certificate with its key.
class DtlsIdentity {
 public:
  static Result<std::shared_ptr<const DtlsIdentity>> generate();
  ~DtlsIdentity();
  // SHA-256 of the certificate as upper-case hex pairs joined by ':'.
  const std::string& fingerprint_sha256() const { return fingerprint_; }

  struct Handles;
  const Handles& handles() const { return *handles_; }

 private:
  DtlsIdentity();
  std::unique_ptr<Handles> handles_;
  std::string fingerprint_;
};

enum class DtlsRole { kServer, kClient };

// The SRTP master keys and salts both ends export (16-byte key followed by 14-byte salt each).
struct SrtpKeys {
  std::string client_key_salt;
  std::string server_key_salt;
};

class DtlsSession {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMtu = 1200;

  // `expected_fingerprint` is the 32-byte SHA-256 the peer's certificate must have.
  static Result<std::unique_ptr<DtlsSession>> create(std::shared_ptr<const DtlsIdentity> identity, DtlsRole role,
                                                     std::string expected_fingerprint);
  ~DtlsSession();

  // The client sends its first flight; the server waits. Call once.
  Status start(Instant now);
  // One received datagram of DTLS records. An error (handshake failure, certificate mismatch)
  // leaves the session failed.
  Status handle_datagram(Instant now, std::string_view datagram);
  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const;
  std::optional<std::string> poll_transmit();

  bool established() const { return keys_.has_value(); }
  bool failed() const { return failed_; }
  // Present once the handshake has finished and the peer's certificate matched.
  const std::optional<SrtpKeys>& keys() const { return keys_; }

 private:
  DtlsSession();
  Status after_io(Instant now);
  void drain_output(std::vector<std::string>& datagrams);

  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::shared_ptr<const DtlsIdentity> identity_;
  DtlsRole role_ = DtlsRole::kServer;
  std::string expected_fingerprint_;
  std::deque<std::string> out_;
  std::vector<std::string> last_flight_;
  std::optional<Instant> retransmit_at_;
  std::chrono::milliseconds rto_{1000};
  std::optional<SrtpKeys> keys_;
  bool failed_ = false;
};

// One direction pair of SRTP contexts: outbound protects with our write key, inbound unprotects with
// the peer's. `role` is this end's DTLS role.
class SrtpSession {
 public:
  static Result<std::unique_ptr<SrtpSession>> create(const SrtpKeys& keys, DtlsRole role);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  Result<std::string> protect_rtp(std::string_view packet);
  Result<std::string> protect_rtcp(std::string_view packet);
  Result<std::string> unprotect_rtp_for_tests(std::string_view packet);
  Result<std::string> unprotect_rtcp(std::string_view packet);

 private:
  SrtpSession() = default;
  void* outbound_ = nullptr;  // srtp_t
  void* inbound_ = nullptr;   // srtp_t
};

}  // namespace corvane::live::webrtc
