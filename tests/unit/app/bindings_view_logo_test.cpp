// Logos of the bindings card from the icon cache, and the brand-icon pack refresh the view starts,
// against the fake download host over TLS.
//
// "A refresh has completed in this run" is process-wide and never reset: the test that completes
// one comes last, and the tests that need a first run skip when an earlier test in the same process
// completed one (ctest runs every test in a process of its own).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/bindings_view.hpp"
#include "core/base/base64.hpp"
#include "core/env/brand.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/binding_logo.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/binding_logo_helpers.hpp"
#include "tests/unit/ws/ws_server_peers.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPackPath = "/downloads/hub/brand-icons/";

std::string site_of(const char* label, const char* brand) {
  const std::string domain(*env::brand_web_domain(brand));
  return *label ? fmt::format("https://{}.{}", label, domain) : fmt::format("https://{}", domain);
}

std::string data_url_of(const char* file) {
  return "data:image/png;base64," + base64_encode(*ws::builtin_brand_icon(file));
}

class BindingsViewLogos : public ::testing::Test {
 protected:
  testing::FakeCloud fake_;
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::filesystem::path config_ = dir_.path() / "config";
  std::filesystem::path folder_ = ws::binding_logos_dir(config_);
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(testing::real_now());
  std::shared_ptr<hub::HubState> hub_ = ws::create_hub_state(config::HubConfig{});
  // One thread: a refresh a view started has claimed its key before a later task on it runs.
  runtime::TaskRuntime rt_{1, "test-view"};
  BindingsViewDeps deps_ = [this] {
    BindingsViewDeps deps;
    deps.clock = clock_;
    deps.config_folder = config_;
    deps.icon_source.host = fmt::format("127.0.0.1:{}", fake_.service_port());
    return deps;
  }();

  void SetUp() override {
    auto file = hub_->roster().file().write_blocking();
    // By origin: quillory's and tavrin's app hosts; by brand: a "legacy" row on quessel's domain
    // under a host the manifest does not list.
    ws::BindingEntry a;
    a.local_key = "a";
    a.origin = site_of("app", "quillory");
    a.brand = "quillory";
    ws::BindingEntry b = a;
    b.local_key = "b";
    b.origin = site_of("app", "tavrin");
    b.brand = "tavrin";
    ws::BindingEntry c = a;
    c.local_key = "c";
    c.origin = site_of("shop", "quessel");
    c.brand = "legacy";
    file->entries = {a, b, c};
  }

  void TearDown() override {
    // The runtime goes before anything else; no refresh may still be inside a download then.
    EXPECT_TRUE(no_refresh_running());
  }

  Json view() { return rt_.block_on(cmd_get_bindings_view(hub_, rt_, deps_)); }

  // True once no refresh holds the "pack" key, checked after every task queued so far has run.
  bool no_refresh_running() {
    auto noop = []() -> boost::asio::awaitable<void> { co_return; };
    rt_.block_on(noop());
    return testing::eventually([] { return ws::claim_logo_download("pack").has_value(); }, 20s);
  }

  void serve_manifest(const nlohmann::json& response) {
    fake_.add_route({{"method", "GET"}, {"path", std::string(kPackPath) + "manifest.json"}, {"responses", {response}}});
  }
  std::size_t manifest_gets() const {
    return fake_.log({{"kind", "http"}, {"path", std::string(kPackPath) + "manifest.json"}}).size();
  }
  std::size_t pack_requests() const { return fake_.log({{"kind", "http"}, {"path_prefix", kPackPath}}).size(); }
  bool missed() const { return std::filesystem::exists(folder_ / "pack.miss"); }

  void expect_builtin_logos(const Json& v) {
    ASSERT_EQ(v["bindings"].size(), 3u) << v.dump();
    EXPECT_EQ(v["bindings"][0]["brandIcon"], data_url_of("quillory.png"));
    EXPECT_EQ(v["bindings"][1]["brandIcon"], data_url_of("tavrin.png"));
    EXPECT_EQ(v["bindings"][2]["brand"], "quessel");
    EXPECT_EQ(v["bindings"][2]["brandIcon"], data_url_of("quessel.png"));
  }
};

#define REQUIRE_FIRST_RUN() \
  if (!ws::logo_fetch_allowed()) GTEST_SKIP() << "a pack refresh already completed in this process"

TEST_F(BindingsViewLogos, EmptyCacheWithoutNetworkUsesBuiltInIconsAndHoldsOffForADay) {
  REQUIRE_FIRST_RUN();
  serve_manifest({{"drop", "before"}});

  expect_builtin_logos(view());
  EXPECT_EQ(testing::read_file(folder_ / "manifest.json"), ws::builtin_icon_manifest());
  for (const char* file : {"quillory.png", "tavrin.png", "quessel.png"}) {
    EXPECT_EQ(testing::read_file(folder_ / file), *ws::builtin_brand_icon(file)) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "ombrak.png"));  // no row looked it up

  // The refresh fails and leaves the marker.
  ASSERT_TRUE(testing::eventually([&] { return missed(); }, 20s));
  ASSERT_TRUE(no_refresh_running());
  EXPECT_EQ(manifest_gets(), 1u);

  // For a day every view stays off the network.
  for (auto step : {1h, 12h, 10h}) {
    clock_->advance(step);
    expect_builtin_logos(view());
    ASSERT_TRUE(no_refresh_running());
  }
  EXPECT_EQ(pack_requests(), 1u);

  // Past the day the next view tries again.
  clock_->advance(2h);
  view();
  ASSERT_EQ(fake_.wait_log({{"kind", "http"}, {"path", std::string(kPackPath) + "manifest.json"}}, 2).size(), 2u);
  ASSERT_TRUE(no_refresh_running());
}

TEST_F(BindingsViewLogos, TwoViewsInQuickSuccessionFetchTheManifestOnce) {
  REQUIRE_FIRST_RUN();
  serve_manifest({{"stall", true}});
  view();
  ASSERT_EQ(fake_.wait_log({{"kind", "http"}, {"path", std::string(kPackPath) + "manifest.json"}}, 1).size(), 1u);
  view();  // its refresh finds the first one running and ends at once
  ASSERT_TRUE(rt_.block_on([]() -> boost::asio::awaitable<bool> { co_return true; }()));
  EXPECT_EQ(manifest_gets(), 1u);
  EXPECT_FALSE(missed());

  fake_.release_stalls();
  ASSERT_TRUE(testing::eventually([&] { return missed(); }, 20s));
  ASSERT_TRUE(no_refresh_running());
  EXPECT_EQ(manifest_gets(), 1u);
}

TEST_F(BindingsViewLogos, AViewDoesNotWaitForASlowDownloadHost) {
  REQUIRE_FIRST_RUN();
  serve_manifest({{"status", 404}, {"delay_ms", 5000}});
  expect_builtin_logos(view());
  // The answer comes 5 s later and only then the refresh ends with its marker: the view was back
  // before that.
  EXPECT_FALSE(missed());
  ASSERT_EQ(fake_.wait_log({{"kind", "http"}, {"path", std::string(kPackPath) + "manifest.json"}}, 1).size(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return missed(); }, 20s));
  ASSERT_TRUE(no_refresh_running());
}

// Completes a refresh: keep it last in this file.
TEST_F(BindingsViewLogos, FirstViewAfterStartChecksThePackOnceThenOnlyWhenTheManifestAges) {
  REQUIRE_FIRST_RUN();
  // Every logo cached and a fresh manifest.
  ASSERT_TRUE(ws::load_icon_manifest(folder_));
  for (const char* file : {"quillory.png", "tavrin.png", "ombrak.png", "quessel.png"}) {
    testing::write_file(folder_ / file, std::string(*ws::builtin_brand_icon(file)));
  }
  ASSERT_FALSE(ws::icon_manifest_is_stale(folder_, clock_->wall_now()));
  serve_manifest({{"status", 200}, {"base64", base64_encode(ws::builtin_icon_manifest())}});

  expect_builtin_logos(view());
  ASSERT_TRUE(testing::eventually([] { return !ws::logo_fetch_allowed(); }, 20s));
  ASSERT_TRUE(no_refresh_running());
  EXPECT_EQ(manifest_gets(), 1u);
  EXPECT_EQ(pack_requests(), 1u);  // the icons were intact
  EXPECT_FALSE(missed());

  // The manifest got its time renewed; views within the day send nothing.
  const WallTime renewed = testing::mtime_of(folder_ / "manifest.json");
  clock_->set_wall(renewed);
  for (std::chrono::minutes step : {1min, 360min, 1020min}) {
    clock_->advance(step);
    expect_builtin_logos(view());
    ASSERT_TRUE(no_refresh_running());
  }
  EXPECT_EQ(pack_requests(), 1u);

  // Older than a day: the lookups find it stale and the view refreshes.
  clock_->set_wall(renewed + 86401s);
  expect_builtin_logos(view());
  ASSERT_EQ(fake_.wait_log({{"kind", "http"}, {"path", std::string(kPackPath) + "manifest.json"}}, 2).size(), 2u);
  ASSERT_TRUE(no_refresh_running());
}

}  // namespace
}  // namespace corvane::app
