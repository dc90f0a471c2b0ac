// config.toml as a whole: a file read without error writes back to a text that reads to the same
// configuration, and writing that again gives the same text.
#include <cstdint>

#include "core/config/hub_config.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Sealing that is its own inverse and needs no key file.
class PrefixSealer final : public corvane::codec::Sealer {
 public:
  bool is_sealed(std::string_view stored) const override { return stored.starts_with(kPrefix); }
  corvane::Result<std::string> seal(std::string_view plain) const override {
    return std::string(kPrefix) + std::string(plain);
  }
  corvane::Result<std::string> unseal(std::string_view sealed) const override {
    return std::string(sealed.substr(kPrefix.size()));
  }

 private:
  static constexpr std::string_view kPrefix = "sealed:";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = corvane::config;
  const PrefixSealer sealer;
  const auto text = fuzz::as_text(data, size);
  auto hub = config::read_hub_config_toml(text, &sealer);
  if (!hub) {
    FUZZ_CHECK(!hub.error().text.empty(), "an error says why");
    return 0;
  }
  auto again = config::write_hub_config_toml(*hub, &sealer);
  if (!again) return 0;  // e.g. a u64 the TOML integers cannot hold
  auto reread = config::read_hub_config_toml(*again, &sealer);
  if (!reread) std::fprintf(stderr, "written:\n%s\nerror: %s\n", again->c_str(), reread.error().text.c_str());
  FUZZ_CHECK(reread.has_value(), "written configuration reads again");
  FUZZ_CHECK(fuzz::has_nan_token(*again) || *reread == *hub, "round trip keeps the configuration");
  auto third = config::write_hub_config_toml(*reread, &sealer);
  FUZZ_CHECK(third.has_value() && *third == *again, "writing is stable");
  return 0;
}
