// Device signing (known-answer keys and refused documents) and the signed request against the fake
// cloud's hub API routes: headers, check order, URL building and reply bodies.
#include "core/vision/discovery/vision_edge.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/ed25519.hpp"
#include "core/base/secret_text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/config/hub_config.hpp"
#include "core/hub/hub_state.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/run_coro.hpp"

namespace corvane::vision::discovery {
namespace {

using nlohmann::json;
using testing::FakeCloud;
using testing::run_coro;

std::string unhex(std::string_view hex) { return *hex_decode_for_tests(hex); }

// RFC 8032, section 7.1, test 1.
const std::string kSeed1 = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublic1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kSignature1 = unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b");
// RFC 8410, section 10.3 (with its [0] attributes); its public key from section 10.1.
constexpr const char* kRfc8410Key =
    "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhCoB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJz"
    "gSEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
const std::string kRfc8410Public = unhex("19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");

constexpr const char* kRow = "7d0c3a52-1f0e-4f43-9d0b-2b8f3f1a9c11";

// A OneAsymmetricKey document: version, Ed25519, the seed, and the public key when given.
std::string pkcs8(int version, const std::string& seed, const std::string* public_key) {
  std::string inner = std::string("\x02\x01", 2) + static_cast<char>(version) +
                      std::string("\x30\x05\x06\x03\x2b\x65\x70", 7) + std::string("\x04\x22\x04\x20", 4) + seed;
  if (public_key) inner += std::string("\x81\x21\x00", 3) + *public_key;
  return std::string(1, '\x30') + static_cast<char>(inner.size()) + inner;
}

config::HubConfig with_key(std::optional<SecretText> key) {
  config::HubConfig c;
  c.edge_console.device_private_key = std::move(key);
  return c;
}

Ed25519PublicKey as_public(const std::string& bytes) {
  Ed25519PublicKey out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Ed25519Signature as_signature(const std::string& text) {
  const auto bytes = base64_decode(text);
  Ed25519Signature out{};
  if (!bytes || bytes->size() != out.size()) return out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

const std::string kKey1 = base64_encode(pkcs8(1, kSeed1, &kPublic1));

TEST(DeviceSigning, KnownAnswers) {
  const auto signature = sign_device_message(with_key(SecretText(kKey1)), "");
  ASSERT_TRUE(signature);
  EXPECT_EQ(*signature, base64_encode(kSignature1));
  EXPECT_EQ(signature->size(), 88u);
  EXPECT_TRUE(signature->ends_with("=="));

  const auto config = with_key(SecretText(kRfc8410Key));
  const std::string text = device_signing_text(kJobResultLabel, kRow, 1700000000123);
  EXPECT_EQ(text, std::string("vision-nvr-job-result\n") + kRow + "\n1700000000123");
  const auto first = sign_device_message(config, text);
  ASSERT_TRUE(first);
  EXPECT_EQ(sign_device_message(config, text), first);  // deterministic
  EXPECT_TRUE(ed25519_verify_for_tests(as_public(kRfc8410Public), text, as_signature(*first)));
  EXPECT_FALSE(ed25519_verify_for_tests(as_public(kRfc8410Public), text + "0", as_signature(*first)));
}

TEST(DeviceSigning, RefusedKeys) {
  std::string other_public = kPublic1;
  other_public[31] ^= 1;
  const std::string v1 = base64_encode(pkcs8(0, kSeed1, nullptr));
  const std::string v1_with_public = base64_encode(pkcs8(0, kSeed1, &kPublic1));
  const std::string mismatched = base64_encode(pkcs8(1, kSeed1, &other_public));
  const std::string trailing = base64_encode(pkcs8(1, kSeed1, &kPublic1) + std::string(1, '\0'));
  const std::string inner_short = pkcs8(1, kSeed1.substr(0, 31), &kPublic1);
  // The key text ends "...=" with one pad: turning the last data character's unused bits on breaks canonical form.
  std::string noncanonical = kKey1;
  ASSERT_TRUE(noncanonical.ends_with("=") && !noncanonical.ends_with("=="));
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& last = noncanonical[noncanonical.size() - 2];
  last = kAlphabet[kAlphabet.find(last) ^ 1];
  ASSERT_FALSE(base64_decode(noncanonical));
  const struct {
    const char* name;
    std::optional<SecretText> key;
  } cases[] = {
      {"absent", std::nullopt},
      {"unsealable", SecretText::unopened("sealed:v1:xyz")},
      {"version 1", SecretText(v1)},
      {"version 1 with a public key", SecretText(v1_with_public)},
      {"mismatched public key", SecretText(mismatched)},
      {"trailing bytes", SecretText(trailing)},
      {"short seed", SecretText(base64_encode(inner_short))},
      {"leading space", SecretText(" " + kKey1)},
      {"non-canonical padding", SecretText(noncanonical)},
      {"not base64", SecretText("not a key")},
      {"empty", SecretText("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign_device_message(with_key(c.key), "text"), std::nullopt) << c.name;
  }
}

class VisionEdgePostTest : public ::testing::Test {
 protected:
  config::HubConfig config() const {
    config::HubConfig c;
    c.cloud.hub_row_id = kRow;
    c.cloud.api_base = cloud_.plain_base_url();
    c.edge_console.device_private_key = SecretText(kKey1);
    return c;
  }

  std::shared_ptr<hub::HubState> make_hub(config::HubConfig c, std::string default_base) {
    auto hub = ws::create_hub_state(std::move(c), hub::HubStateOptions{.clock = clock_});
    hub->cloud.set(std::make_shared<cloud::CloudPart>(cloud::CloudPart::SubmitDiagnostic{}, std::move(default_base)));
    return hub;
  }

  HubReplyResult post(config::HubConfig c, std::optional<std::string> default_base = std::nullopt) {
    auto hub = make_hub(std::move(c), default_base.value_or(cloud_.base_url()));
    return run_coro(
        vision_edge_post(hub, json{{"job_id", "j1"}}, std::string(kJobResultLabel), std::string(kJobResultPath)));
  }

  void respond(json responses) {
    cloud_.add_route({{"method", "POST"}, {"path", std::string(kJobResultPath)}, {"responses", std::move(responses)}});
  }

  json requests() const { return cloud_.log({{"kind", "http"}, {"path", std::string(kJobResultPath)}}); }

  FakeCloud cloud_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(WallTime{std::chrono::milliseconds{1700000000123}});
};

std::optional<std::string> header_of(const json& entry, std::string_view name) {
  for (const auto& pair : entry.at("headers")) {
    std::string key = pair.at(0).get<std::string>();
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (key == name) return pair.at(1).get<std::string>();
  }
  return std::nullopt;
}

TEST_F(VisionEdgePostTest, SignedHeadersAndBody) {
  respond(json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
  const auto reply = post(config());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, (json{{"ok", true}}));

  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& entry = log[0];
  EXPECT_EQ(entry.at("method"), "POST");
  EXPECT_EQ(entry.at("tls"), false);  // the configured plain loopback base, not the default
  EXPECT_EQ(header_of(entry, "x-hub-id"), kRow);
  EXPECT_EQ(header_of(entry, "x-device-ts"), "1700000000123");
  EXPECT_EQ(header_of(entry, "content-type"), "application/json");
  EXPECT_EQ(header_of(entry, "authorization"), std::nullopt);
  EXPECT_EQ(json::parse(entry.at("body").get<std::string>()), (json{{"job_id", "j1"}}));
  const auto signature = header_of(entry, "x-device-signature");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 88u);
  EXPECT_EQ(signature->find('\n'), std::string::npos);
  const std::string signed_text = std::string("vision-nvr-job-result\n") + kRow + "\n1700000000123";
  EXPECT_TRUE(ed25519_verify_for_tests(as_public(kPublic1), signed_text, as_signature(*signature)));
}

TEST_F(VisionEdgePostTest, ChecksRunInOrderAndSendNothing) {
  respond(json::array({{{"status", 200}}}));
  auto no_row = config();
  no_row.cloud.hub_row_id = "";
  no_row.cloud.api_base.reset();
  no_row.edge_console.device_private_key.reset();
  EXPECT_EQ(post(no_row, ""), std::unexpected(std::string("missing_hub_row_id")));
  auto absent_row = config();
  absent_row.cloud.hub_row_id.reset();
  EXPECT_EQ(post(absent_row), std::unexpected(std::string("missing_hub_row_id")));

  auto no_base = config();
  no_base.cloud.api_base = "http://hub.example.com";  // refused, and no default either
  no_base.edge_console.device_private_key.reset();
  EXPECT_EQ(post(no_base, ""), std::unexpected(std::string("no_api_base")));

  auto no_key = config();
  no_key.edge_console.device_private_key = SecretText::unopened("sealed");
  EXPECT_EQ(post(no_key), std::unexpected(std::string("no_device_key")));

  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(VisionEdgePostTest, BaseSlashesAndFallback) {
  respond(json::array({{{"status", 200}, {"json", json::object()}}}));
  auto slashes = config();
  slashes.cloud.api_base = cloud_.plain_base_url() + "//";
  ASSERT_TRUE(post(slashes));
  auto refused = config();
  refused.cloud.api_base = "http://hub.example.com";  // plain HTTP to a public host: the default is used
  ASSERT_TRUE(post(refused));

  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("path"), kJobResultPath);
  EXPECT_EQ(log[0].at("tls"), false);
  EXPECT_EQ(log[1].at("path"), kJobResultPath);
  EXPECT_EQ(log[1].at("tls"), true);
  EXPECT_EQ(cloud_.log({{"kind", "http"}, {"path_prefix", "//"}}).size(), 0u);
}

TEST_F(VisionEdgePostTest, ReplyBodies) {
  const struct {
    const char* name;
    json response;
    std::uint16_t status;
    json body;
  } cases[] = {
      {"html error", {{"status", 500}, {"text", "<html><body>oops</body></html>"}}, 500, nullptr},
      {"empty", {{"status", 200}, {"text", ""}}, 200, nullptr},
      {"over the cap", {{"status", 200}, {"json", {{"pad", std::string(2 * 1024 * 1024, 'x')}}}}, 200, nullptr},
      {"404 with a code", {{"status", 404}, {"json", {{"code", "VN-AUTH"}}}}, 404, {{"code", "VN-AUTH"}}},
  };
  for (const auto& c : cases) {
    respond(json::array({c.response}));
    const auto reply = post(config());
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
  respond(json::array({{{"drop", "before"}}}));
  const auto dropped = post(config());
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().empty());
}

}  // namespace
}  // namespace corvane::vision::discovery
