#pragma once
// A fake cloud with the hub tables, a runtime to run the cloud steps on, the hub log, and the
// helpers the device-row tests share: a context aimed at the fake, seeding, and the REST requests
// the fake saw.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cloud/cloud_context.hpp"
#include "core/cloud/realtime_channel.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/hub_config.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::cloud {

// The channel's waits at a hundredth, with room for a TLS connect on a loaded machine.
inline ChannelTiming fast() {
  ChannelTiming t;
  t.scale = 0.01;
  t.connect_limit = 1500;
  t.join_limit = 1500;
  return t;
}

class DevicesTest : public ::testing::Test {
 protected:
  // A hub configuration bound to organisation "org-1" as row `hub_row_id` on the fake, cloud link on.
  config::HubConfig bound_hub_config(std::optional<std::string> hub_row_id = "row-1") const {
    config::HubConfig c;
    c.hub.hub_id = "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab";
    c.hub.token_hash = "salted-hash";
    c.cloud.enabled = true;
    c.cloud.supabase_url = cloud_.base_url();
    c.cloud.supabase_anon_key = cloud_.anon_key();
    c.cloud.organization_id = "org-1";
    c.cloud.hub_row_id = std::move(hub_row_id);
    return c;
  }
  CloudContext context(std::vector<config::PrinterEntry> printers = {}, std::vector<config::ScaleEntry> scales = {},
                       std::optional<std::string> warehouse = std::nullopt) const {
    CloudContext c;
    c.url = cloud_.base_url();
    c.anon_key = cloud_.anon_key();
    c.org_id = "org-1";
    c.hub_name = "PACK-01-0b6f1c2e";
    c.platform = "linux";
    c.printers = std::move(printers);
    c.scales = std::move(scales);
    c.warehouse_id = std::move(warehouse);
    return c;
  }
  RestClient client() const { return new_rest_client(cloud_.base_url(), cloud_.anon_key(), "org-1"); }

  // Rows of `devices`, each completed with the columns it lacks (null).
  void seed(nlohmann::json rows) const { cloud_.insert_rows("devices", rows); }
  // The stored row with the id; null when there is none.
  nlohmann::json device(const std::string& id) const {
    for (const auto& row : cloud_.rows("devices")) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }
  // The REST requests the fake saw, in order.
  nlohmann::json rest_log() const { return cloud_.log({{"kind", "http"}, {"path_prefix", "/rest/v1/"}}); }
  // "METHOD table" of each REST request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& entry : rest_log()) {
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>().substr(9));
    }
    return out;
  }
  static nlohmann::json body_of(const nlohmann::json& entry) {
    return nlohmann::json::parse(entry["body"].get<std::string>());
  }
  void fault(nlohmann::json fault) const {
    fault["path"] = "/rest/v1/{table}";
    cloud_.add_fault(fault);
  }

  // The log holds the cloud link's lines only (no start-up line, no diagnostic lines) unless a
  // test restarts it with another filter.
  static constexpr const char* kCloudLines = "off,corvane_core::cloud=trace";
  void restart_log(std::string filter = kCloudLines) {
    log_.reset();
    log_.emplace(std::move(filter));
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::FakeCloud cloud_;
  std::optional<testing::LogCapture> log_{std::in_place, kCloudLines};
  runtime::TaskRuntime runtime_{2};
};

}  // namespace corvane::cloud
