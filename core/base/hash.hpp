#pragma once
// Hashes: SHA-256, SHA-1 and HMAC-SHA1 (OpenSSL), the salted token hash, FNV-1a 64, SipHash-1-3 with a zero key, and
// the deterministic cadence jitter of loop delays.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-1, only for wire formats that peers fix (WS-Security password digests); never for new uses.
Sha1Digest sha1(std::string_view bytes);

// HMAC-SHA1, only where a peer's wire format fixes it (STUN MESSAGE-INTEGRITY).
Sha1Digest hmac_sha1(std::string_view key, std::string_view bytes);

// Lower-case hex SHA-256 (64 characters).
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes given in several calls (a file read in blocks). Not copyable.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex of everything given; ends the stream (call once).
  std::string hex_digest();

 private:
  void* context_;  // EVP_MD_CTX
};

// Lower-case hex SHA-256 of the salt bytes followed by the token bytes.
std::string token_hash(std::string_view salt, std::string_view token);

// FNV-1a 64-bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view bytes);

// SipHash-1-3 with the all-zero 128-bit key. Equals CPython 3.11's hash() of a bytes object under
// PYTHONHASHSEED=0 read as a signed 64-bit integer, for every non-empty input whose hash is not -1
// (CPython answers 0 for b"" and -2 for -1; this function gives the real SipHash value in both cases).
std::uint64_t siphash13(std::string_view bytes);

// The jittered delay for a loop: base * (0.5 + f), f in [0, 1) drawn deterministically from the key
// (FNV-1a 64) and the attempt counter (SplitMix64 finaliser), rounded to the nanosecond; never
// below 1 s (a result of 1 s or less is exactly 1 s). Pure and thread-safe.
std::chrono::nanoseconds cadence_jitter(std::chrono::nanoseconds base, std::string_view key, std::uint64_t attempt);

}  // namespace corvane
