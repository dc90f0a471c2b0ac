#pragma once
// What the frame pipe tests share: the fake cloud with the machine-channel target that reaches it,
// and readers of its request log.
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/net/http_client.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::frame_pipe::test {

using nlohmann::json;

inline std::optional<std::string> header_of(const json& entry, std::string_view name) {
  for (const json& h : entry["headers"]) {
    std::string n = h[0].get<std::string>();
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

// The body bytes the fake logged.
inline std::string body_of(const json& entry) {
  if (entry.contains("body_base64") && entry["body_base64"].is_string()) {
    return base64_decode(entry["body_base64"].get<std::string>()).value_or(std::string());
  }
  return entry.value("body", std::string());
}

class CloudFixture {
 public:
  lumetra::HubApiTarget target() const {
    lumetra::HubApiTarget t;
    t.api_base = cloud.base_url();
    t.bearer = cloud.anon_key();
    t.hub_id = "hub-1";
    t.pool = std::make_shared<net::HttpPool>();
    return t;
  }
  void route(std::string method, std::string path, json responses) const {
    cloud.add_route({{"method", std::move(method)}, {"path", std::move(path)}, {"responses", std::move(responses)}});
  }
  json requests(std::string path) const { return cloud.log({{"kind", "http"}, {"path", std::move(path)}}); }
  // Report bodies' items, in order over every report request.
  json reported_items() const {
    json items = json::array();
    for (const json& entry : requests("/api/wms/vision/frames/report")) {
      for (const json& item : json::parse(body_of(entry))["items"]) items.push_back(item);
    }
    return items;
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::FakeCloud cloud;
};

}  // namespace corvane::frame_pipe::test
