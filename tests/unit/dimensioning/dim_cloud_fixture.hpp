#pragma once
// Shared set-up of the station's cloud traffic tests: the TLS fake of the cloud, a private
// configuration folder (APPDATA), a task runtime and a station configuration that points at the
// fake with a device token.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/secret_text.hpp"
#include "core/config/hub_config.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"
#include "core/records/dim_station_state.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::dimensioning::test {

using nlohmann::json;

inline constexpr const char* kToken = "tok-Secret-123";

class DimCloudTest : public ::testing::Test {
 protected:
  // A station that posts to the fake with a device token.
  config::HubConfig station_config() const {
    config::HubConfig config;
    config.dimensioning.api_base = cloud_.base_url();
    config.dimensioning.device_token = SecretText(kToken);
    return config;
  }

  std::filesystem::path folder() const { return home_.path() / "QuilloryHub"; }
  std::filesystem::path queue_file() const { return records::dim::dimensioning_queue_path(folder()); }
  std::filesystem::path evidence_file() const { return records::dim::evidence_queue_path(queue_file()); }
  std::filesystem::path sync_file() const { return records::dim::sync_state_path(queue_file()); }

  // A route answering in turn with `responses` (the last one repeating).
  void route(const std::string& method, const std::string& path, json responses) const {
    cloud_.add_route({{"method", method}, {"path", path}, {"responses", std::move(responses)}});
  }
  // Requests the fake saw on a path (a template), in order of arrival.
  json requests(const std::string& method, const std::string& path) const {
    return cloud_.log({{"kind", "http"}, {"method", method}, {"path", path}});
  }
  // The JSON bodies of those requests.
  std::vector<json> bodies(const std::string& method, const std::string& path) const {
    std::vector<json> out;
    for (const json& entry : requests(method, path)) out.push_back(json::parse(entry["body"].get<std::string>()));
    return out;
  }

  // Header names of a logged request (lower case), without those every request of the client
  // carries on its own.
  static std::multiset<std::string> own_header_names(const json& entry) {
    std::multiset<std::string> names;
    for (const json& header : entry["headers"]) {
      std::string name = header[0].get<std::string>();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name != "host" && name != "accept" && name != "content-length") names.insert(name);
    }
    return names;
  }
  static std::string header_value(const json& entry, std::string_view lower_name) {
    for (const json& header : entry["headers"]) {
      std::string name = header[0].get<std::string>();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == lower_name) return header[1].get<std::string>();
    }
    return {};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // For effects of detached tasks.
  static bool eventually(const std::function<bool()>& done) { return corvane::testing::eventually(done); }

  corvane::testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  corvane::testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  corvane::testing::TempDir home_;
  corvane::testing::ScopedEnv appdata_{"APPDATA", home_.path().c_str()};
  corvane::testing::FakeCloud cloud_;
  runtime::TaskRuntime runtime_{2};
};

// A queue entry as the measuring job writes it.
inline records::dim::QueueEntry queue_entry(std::string client_ref, json payload,
                                            std::optional<records::dim::EvidenceJpegsB64> evidence = std::nullopt) {
  records::dim::QueueEntry entry;
  entry.client_ref = std::move(client_ref);
  entry.payload = std::move(payload);
  entry.queued_at = "2026-03-01T08:00:00+00:00";
  entry.attempts = 1;
  entry.evidence = std::move(evidence);
  return entry;
}

}  // namespace corvane::dimensioning::test
