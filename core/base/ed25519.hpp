#pragma once
// Ed25519 (RFC 8032, pure) signing with OpenSSL 3's libcrypto. The key pair exists only inside one
// call; the caller owns (and cleanses) the seed it passes.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The signature of `message` made with the key of `seed`, when the public key derived from the
// seed equals `expected_public`; none when it does not or the library fails.
std::optional<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, const Ed25519PublicKey& expected_public,
                                             std::string_view message);

// Whether `signature` is a valid signature of `message` under `public_key` (tests, peers).
bool ed25519_verify_for_tests(const Ed25519PublicKey& public_key, std::string_view message,
                              const Ed25519Signature& signature);

}  // namespace corvane
