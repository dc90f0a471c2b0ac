#pragma once
// Local API tokens and the pairing code rule. A token is 32 kernel-random bytes as 64 lower-case hex
// digits; the hub keeps only its salted digest (`hash_token`) and recognises a presented token by
// recomputing it. Tokens, digests and codes never reach a log line.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"

namespace corvane::ws {

inline constexpr std::size_t kLocalTokenBytes = 32;

// A new local token (legacy token, binding and browser slot tokens, presence credentials).
std::string generate_local_token();

// Lower-case hex SHA-256 of the salt text immediately followed by the token text.
std::string hash_token(std::string_view salt, std::string_view token);

// Whether the token's digest equals the stored digest, compared in constant time.
bool token_matches_for_tests(std::string_view salt, std::string_view token, std::string_view stored_digest);

// Whether a typed pairing code is accepted: not empty and equal to the current code, or equal to a
// non-empty previous code while `now` is strictly before its expiry. Byte for byte, no trimming;
// constant-time comparisons.
bool pairing_code_accepted(const config::HubSection& hub, std::string_view code, WallTime now);

}  // namespace corvane::ws
