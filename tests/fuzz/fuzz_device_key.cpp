// The device key document reader on arbitrary bytes: a document it accepts ends with the public key
// it read, carries the seed right after the fixed version, algorithm and private-key headers, and
// the same key rewritten without attributes reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vision/discovery/device_key.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  using namespace corvane::vision::discovery;
  const std::string_view der = fuzz::as_text(data, size);
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
  if (!read_ed25519_pkcs8_v2(der, seed, public_key)) return 0;
  const std::string seed_bytes(seed.begin(), seed.end());
  const std::string public_bytes(public_key.begin(), public_key.end());
  FUZZ_CHECK(der.ends_with(std::string("\x81\x21\x00", 3) + public_bytes), "the public key ends the document");
  const std::string head("\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 14);
  FUZZ_CHECK(der.find(head + seed_bytes) != std::string_view::npos, "the seed follows the fixed headers");
  const std::string inner = head + seed_bytes + std::string("\x81\x21\x00", 3) + public_bytes;
  const std::string canonical = std::string(1, '\x30') + static_cast<char>(inner.size()) + inner;
  Ed25519Seed seed_again{};
  Ed25519PublicKey public_again{};
  FUZZ_CHECK(read_ed25519_pkcs8_v2(canonical, seed_again, public_again), "the canonical form reads");
  FUZZ_CHECK(seed_again == seed && public_again == public_key, "the canonical form reads the same");
  return 0;
}
