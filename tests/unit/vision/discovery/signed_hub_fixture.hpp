#pragma once
// A hub state whose vision-edge requests reach the fake cloud: hub row id, a plain loopback API
// base, the RFC 8032 test 1 key as the device key, and a test clock; plus route scripting and the
// request log of one path.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/secret_text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/vision/discovery/vision_edge.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"

namespace corvane::vision::discovery::test {

inline constexpr const char* kRow = "7d0c3a52-1f0e-4f43-9d0b-2b8f3f1a9c11";

// RFC 8032 test 1's seed and public key as a PKCS#8 version 2 document, in Base64.
inline std::string test_device_key() {
  const std::string seed = *hex_decode_for_tests("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = *hex_decode_for_tests("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string inner = std::string("\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 14) + seed +
                            std::string("\x81\x21\x00", 3) + pub;
  return base64_encode(std::string(1, '\x30') + static_cast<char>(inner.size()) + inner);
}

class SignedHubTest : public ::testing::Test {
 protected:
  config::HubConfig config() const {
    config::HubConfig c;
    c.cloud.hub_row_id = kRow;
    c.cloud.api_base = cloud_.plain_base_url();
    c.edge_console.device_private_key = SecretText(test_device_key());
    return c;
  }

  std::shared_ptr<hub::HubState> make_hub(config::HubConfig c) {
    auto hub = ws::create_hub_state(std::move(c), hub::HubStateOptions{.clock = clock_});
    hub->cloud.set(std::make_shared<cloud::CloudPart>(cloud::CloudPart::SubmitDiagnostic{}, cloud_.base_url()));
    return hub;
  }

  // Scripted answers of one path, used in turn, the last repeating.
  void respond(std::string_view path, nlohmann::json responses) const {
    cloud_.add_route({{"method", "POST"}, {"path", std::string(path)}, {"responses", std::move(responses)}});
  }
  // Answers that are only statuses (no body).
  void respond_statuses(std::string_view path, std::initializer_list<int> statuses) const {
    auto responses = nlohmann::json::array();
    for (int status : statuses) responses.push_back({{"status", status}});
    respond(path, std::move(responses));
  }

  nlohmann::json requests(std::string_view path) const {
    return cloud_.log({{"kind", "http"}, {"path", std::string(path)}});
  }
  // The JSON bodies of the requests to `path`, in order.
  std::vector<nlohmann::json> bodies(std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (const auto& entry : requests(path)) out.push_back(nlohmann::json::parse(entry.at("body").get<std::string>()));
    return out;
  }

  testing::FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(WallTime{std::chrono::milliseconds{1700000000123}});
  std::shared_ptr<hub::HubState> hub_ = make_hub(config());
};

}  // namespace corvane::vision::discovery::test
