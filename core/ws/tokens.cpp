/*
 * Makes and hashes local tokens and judges pairing codes without keeping state: callers pass in
 * the salt, stored digest, config and time.
 */
#include "core/ws/tokens.hpp"

#include "core/base/hash.hpp"
#include "core/base/random.hpp"
#include "core/base/secure_compare.hpp"

namespace corvane::ws {

std::string generate_local_token() { return random_token(kLocalTokenBytes); }

std::string hash_token(std::string_view salt, std::string_view token) { return token_hash(salt, token); }

bool token_matches_for_tests(std::string_view salt, std::string_view token, std::string_view stored_digest) {
  return constant_time_equals(hash_token(salt, token), stored_digest);
}

bool pairing_code_accepted(const config::HubSection& hub, std::string_view code, WallTime now) {
  // Without this, an empty code would match an empty current code.
  if (code.empty()) return false;
  // Both comparisons always run, so the answer's timing does not tell which code matched.
  const bool current = constant_time_equals(code, hub.pairing_code);
  bool previous = false;
  // A previous code stored without an expiry is never accepted.
  if (hub.pairing_code_prev && !hub.pairing_code_prev->empty() && hub.pairing_code_prev_expires_at) {
    // The comparison stands left of && so that it runs for an expired code too.
    previous = constant_time_equals(code, *hub.pairing_code_prev) && now < *hub.pairing_code_prev_expires_at;
  }
  return current || previous;
}

}  // namespace corvane::ws
