#pragma once
// A pack-video cloud step's world for the tests: the fake cloud over TLS (its tables, routes, faults
// and request log), a private configuration and data folder, a test clock and a real runtime, and
// the cloud context (with or without the machine channel) that the ticks receive. Segment files are
// named in UTC (TZ is set).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra::testing_support {

class CloudStepWorld {
 public:
  CloudStepWorld() {
    std::filesystem::create_directories(dir_.path() / "config" / "QuilloryHub");
    section.segments_dir = folder.string();
    section.segment_seconds = 60;
    section.disk_cap_gb = 100;
    section.ring_hours = 72;
    section.camera_id = "cam-a";
    context.rest = lumetra_http_client(cloud.base_url(), cloud.anon_key(), "org-1");
    context.hub_row_id = "hub-1";
    context.hub_api = hub_api();
  }

  HubApiTarget hub_api() const {
    HubApiTarget target;
    target.api_base = cloud.base_url();
    target.bearer = cloud.anon_key();
    target.hub_id = "hub-1";
    target.pool = std::make_shared<net::HttpPool>();
    return target;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return tasks.block_on(std::move(task));
  }

  // The fake's HTTP log entries for the method and path.
  nlohmann::json requests(const std::string& method, const std::string& path) const {
    return cloud.log({{"kind", "http"}, {"method", method}, {"path", path}});
  }
  nlohmann::json table_requests(const std::string& method, std::string_view table) const {
    return requests(method, "/rest/v1/" + std::string(table));
  }
  static nlohmann::json body_of(const nlohmann::json& entry) {
    return nlohmann::json::parse(entry["body"].get<std::string>());
  }

  void set_roster(const std::vector<std::string>& ids) {
    std::vector<PackCameraRow> roster;
    for (const std::string& id : ids) roster.push_back(PackCameraRow{.id = id});
    run(rt->set_roster_rows(std::move(roster)));
  }
  std::filesystem::path segment(WallTime start, std::uint64_t size, WallTime modified) {
    return write_segment(folder, start, size, modified);
  }
  std::filesystem::path config_dir() const { return dir_.path() / "config" / "QuilloryHub"; }

 private:
  testing::ScopedEnv tz_{"TZ", "UTC"};
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", nullptr};
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};

 public:
  std::filesystem::path folder = dir_.path() / "segments";
  testing::FakeCloud cloud;
  config::LumetraSection section;
  LumetraCloudContext context;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(at("12:00:00"));
  std::shared_ptr<LumetraRuntime> rt = LumetraRuntime::create(clock);
  runtime::TaskRuntime tasks{2};
};

}  // namespace corvane::lumetra::testing_support
