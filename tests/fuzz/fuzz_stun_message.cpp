// STUN datagrams: a message read without error is encoded again to the same bytes when it carries
// no MESSAGE-INTEGRITY (attributes, order and padding are kept), and to a message that reads back
// with the same attributes when it does; the typed readers never fail on what the parser kept.
#include <cstdint>

#include "core/live/webrtc/stun.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace stun = corvane::live::webrtc::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  (void)stun::integrity_matches(bytes, "VOkJxbRl1RmTxUk/WvJxBt");
  auto m = stun::parse(bytes);
  if (!m) return 0;
  FUZZ_CHECK(stun::looks_like_stun(bytes), "a parsed message looks like STUN");
  (void)m->username();
  (void)m->priority();
  (void)m->ice_controlled();
  (void)m->ice_controlling_for_tests();
  (void)m->xor_mapped_address_for_tests();
  (void)m->error_code();
  if (!m->has_integrity) {
    FUZZ_CHECK(stun::encode(*m, std::nullopt, m->has_fingerprint) == bytes, "encoding again gives the same bytes");
    return 0;
  }
  const auto again = stun::encode(*m, "key", true);
  FUZZ_CHECK(stun::integrity_matches(again, "key"), "an encoded message verifies with its key");
  auto back = stun::parse(again);
  FUZZ_CHECK(back.has_value() && back->has_integrity && back->has_fingerprint, "an encoded message reads back");
  FUZZ_CHECK(back->attributes.size() == m->attributes.size(), "the attributes read back");
  for (std::size_t i = 0; i < m->attributes.size(); ++i) {
    FUZZ_CHECK(back->attributes[i].type == m->attributes[i].type && back->attributes[i].value == m->attributes[i].value,
               "each attribute reads back");
  }
  return 0;
}
