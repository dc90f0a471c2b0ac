// The update check, the package download and the rollback information, against the fake cloud as
// the download host.
#include "app/updater/update_check.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/page_commands.hpp"
#include "core/env/brand.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/unit/app/update_check_fixture.hpp"

namespace corvane::app::testing {
namespace {

using json = nlohmann::json;
using corvane::testing::run_coro;

class UpdateCheckTest : public UpdaterCloudTest {
 protected:
  Result<std::optional<UpdateRecord>> check() { return run_coro(check_for_update(*shared_)); }

  // The state file and the updater's memory as a previous check with 9.9.9 left them.
  void remember_previous_check() {
    set_available_update(AvailableUpdate{"9.9.9", "old notes", "2025-01-01 0:00:00.0 +00:00:00"});
    shared_->set_last_check_result(UpdateCheckResult{true, "1.2.3", "9.9.9", "old notes", std::nullopt});
    shared_->refresh_update_tray_tooltip();
  }
};

TEST_F(UpdateCheckTest, ChannelAnswersAreRecordedAsTheCheckResult) {
  json no_dates = manifest("1.2.4");
  no_dates.erase("notes");
  no_dates.erase("pub_date");
  json by_name = manifest("1.3.0");
  by_name.erase("version");
  by_name["name"] = "1.3.0";
  json offset = manifest("2.0.0");
  offset["pub_date"] = "2025-06-01T18:30:00.250+08:00";
  const struct {
    const char* name;
    json response;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> published;
  } cases[] = {
      {"204", {{"status", 204}}, std::nullopt, std::nullopt, std::nullopt},
      {"same version", {{"json", manifest("1.2.3")}}, std::nullopt, std::nullopt, std::nullopt},
      {"same version, pre-release", {{"json", manifest("1.2.3-rc.1")}}, std::nullopt, std::nullopt, std::nullopt},
      {"older", {{"json", manifest("1.1.9")}}, std::nullopt, std::nullopt, std::nullopt},
      {"higher patch", {{"json", manifest("1.2.4")}}, "1.2.4", "fixes", "2025-06-01 8:30:00.0 +00:00:00"},
      {"name in place of version", {{"json", by_name}}, "1.3.0", "fixes", "2025-06-01 8:30:00.0 +00:00:00"},
      {"no notes and no date", {{"json", no_dates}}, "1.2.4", std::nullopt, std::nullopt},
      {"offset kept", {{"json", offset}}, "2.0.0", "fixes", "2025-06-01 18:30:00.25 +08:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remember_previous_check();
    route(kChannelPath, c.response);
    auto found = check();
    ASSERT_TRUE(found.has_value()) << found.error().text;

    const UpdateCheckResult expected{c.version.has_value(), "1.2.3", c.version, c.notes, c.published};
    EXPECT_EQ(shared_->last_check_result(), expected);
    EXPECT_EQ(shared_->last_check_error(), std::nullopt);  // a success clears an earlier failure
    shared_->set_last_check_error("check_failed");
    const UpdateState state = load_update_state();
    EXPECT_EQ(state.available_version, c.version);
    EXPECT_EQ(state.available_notes, c.notes);
    EXPECT_EQ(state.available_published_at, c.published);
    EXPECT_EQ(tray_->tooltips().back(),
              c.version ? std::string(kProduct) + "（有新版本 " + *c.version + " 可用）" : std::string(kProduct));
    if (!c.version) {
      EXPECT_FALSE(found->has_value());
      continue;
    }
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, *c.version);
    EXPECT_EQ((*found)->package_url, "https://127.0.0.1/pkg.deb");
    EXPECT_EQ((*found)->signature, "c2ln");
    EXPECT_EQ((*found)->current_version, "1.2.3");
  }
}

TEST_F(UpdateCheckTest, RequestAsksForJsonAndThePackageEntryOfThisBuildIsPreferred) {
  json both = manifest("1.2.4");
  both["platforms"]["linux-x86_64-deb"] = {{"url", "https://127.0.0.1/pkg-deb.deb"}, {"signature", "ZGVi"}};
  both["platforms"]["windows-x86_64"] = {{"url", "https://127.0.0.1/x.msi"}, {"signature", "eA=="}};
  json flat = manifest("1.2.4");
  flat.erase("platforms");
  flat["url"] = "https://127.0.0.1/flat.deb";
  flat["signature"] = "ZmxhdA==";
  for (const auto& [body, url] :
       {std::pair{both, "https://127.0.0.1/pkg-deb.deb"}, std::pair{flat, "https://127.0.0.1/flat.deb"}}) {
    route(kChannelPath, {{"json", body}});
    auto found = check();
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "none" : found.error().text);
    EXPECT_EQ((*found)->package_url, url);
  }
  // The check's own read; its rollback entry is read after it.
  const auto reads = cloud_->log({{"kind", "http"}, {"path", kChannelPath}});
  const json& sent = reads[reads.size() - 2];
  const json& headers = sent["headers"];
  auto header = [&](const std::string& name) {
    for (const auto& h : headers) {
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    }
    return std::string();
  };
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("User-Agent"), "quillory_corvane/1.2.3");
}

TEST_F(UpdateCheckTest, FailedChecksRecordNothing) {
  json no_entry = manifest("1.2.4");
  no_entry["platforms"] = {{"windows-x86_64", {{"url", "https://127.0.0.1/x.msi"}, {"signature", "eA=="}}}};
  json bad_date = manifest("1.2.3");
  bad_date["pub_date"] = "yesterday";
  json http_package = manifest("1.2.4");
  http_package["platforms"]["linux-x86_64"]["url"] = "http://downloads.example/pkg.deb";
  const std::string prefix = "检查更新失败，请确认网络通畅后重试。（";
  const struct {
    const char* name;
    json response;
    std::string error;
  } cases[] = {
      {"404", {{"status", 404}, {"text", "gone"}}, prefix + "Could not fetch a valid release JSON from the remote）"},
      {"500 with a manifest",
       {{"status", 500}, {"json", manifest("1.2.4")}},
       prefix + "Could not fetch a valid release JSON from the remote）"},
      {"newer without this build's entry",
       {{"json", no_entry}},
       prefix + "platform `linux-x86_64` not found in the manifest）"},
      {"date that is not RFC 3339",
       {{"json", bad_date}},
       prefix + "invalid update manifest: `pub_date` is not an RFC 3339 date and time）"},
      {"not a version",
       {{"json", manifest("1.2")}},
       prefix + "invalid update manifest: `version` is not a semantic version）"},
      {"not JSON", {{"text", "<html>"}}, ""},
      {"over 1 MiB",
       {{"text", std::string(kManifestMaxBytes + 1, ' ')}},
       prefix + "response body exceeds 1048576 bytes）"},
      {"package over plain http",
       {{"json", http_package}},
       prefix + "update address must be https: http://downloads.example/pkg.deb）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remember_previous_check();
    const auto tooltips = tray_->tooltips().size();
    route_channel(
        c.response,
        {{"json",
          {{"rollback", {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://r/1.deb"}}}}}}}}}});
    const auto read_before = hits(kChannelPath);
    auto found = check();
    ASSERT_FALSE(found.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(found.error().text, c.error);
    } else {
      EXPECT_TRUE(found.error().text.starts_with(prefix + "invalid update manifest: ")) << found.error().text;
    }
    EXPECT_EQ(shared_->last_check_result()->version, "9.9.9");
    EXPECT_EQ(load_update_state().available_version, "9.9.9");
    EXPECT_EQ(tray_->tooltips().size(), tooltips);
    // No rollback refresh after a failed check: the manifest was read by the check alone.
    EXPECT_EQ(hits(kChannelPath), read_before + 1);
    EXPECT_EQ(load_update_state().cached_rollback_version, std::nullopt);
  }

  // A transport failure gives the client's own text.
  auto closed = facility_config();
  closed.endpoint = "http://127.0.0.1:1/latest.json";
  shared_->set_update_facility_config_for_tests(std::make_shared<UpdateFacilityConfig>(closed));
  auto refused = check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with(prefix)) << refused.error().text;
  EXPECT_NE(refused.error().text.find("127.0.0.1"), std::string::npos) << refused.error().text;
  EXPECT_EQ(shared_->last_check_error(), "check_failed");
}

TEST_F(UpdateCheckTest, FacilityThatCannotWorkIsNotReady) {
  const struct {
    const char* name;
    std::function<void(UpdateFacilityConfig&)> change;
    std::string error;
    std::string blocked;  // the page's code of the same reason
  } cases[] = {
      {"no key", [](auto& c) { c.public_key.clear(); }, "更新服务没准备好：no update public key is configured",
       "no_update_key"},
      {"no channel", [](auto& c) { c.channel.clear(); }, "更新服务没准备好：no update channel is configured",
       "no_update_channel"},
      {"no endpoint", [](auto& c) { c.endpoint.clear(); }, "更新服务没准备好：no update endpoint is configured",
       "no_update_endpoint"},
      {"plain http to another host", [](auto& c) { c.endpoint = "http://downloads.example/latest.json"; },
       "更新服务没准备好：update address must be https: http://downloads.example/latest.json", "bad_update_endpoint"},
      {"loopback http in a built facility",
       [](auto& c) {
         c.endpoint = "http://127.0.0.1:1/latest.json";
         c.allow_loopback_http = false;
       },
       "更新服务没准备好：update address must be https: http://127.0.0.1:1/latest.json", "bad_update_endpoint"},
      {"user information", [](auto& c) { c.endpoint = "https://u:p@127.0.0.1/latest.json"; },
       "更新服务没准备好：update address must not carry user information", "bad_update_endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = facility_config();
    c.change(config);
    shared_->set_update_facility_config_for_tests(std::make_shared<UpdateFacilityConfig>(config));
    EXPECT_EQ(update_check_blocked(config), c.blocked);
    auto found = check();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text, c.error);
    // The page's status says the same, and that the last check failed for it.
    const UpdateStatus status = cmd_get_update_status(*shared_);
    EXPECT_EQ(status.check_blocked, c.blocked);
    EXPECT_EQ(status.last_check_error, "check_blocked");
    EXPECT_FALSE(status.auto_update);
  }
  EXPECT_EQ(update_check_blocked(facility_config()), std::nullopt);
  EXPECT_EQ(hits(kChannelPath), 0u);
}

TEST_F(UpdateCheckTest, BuildFacilityUsesTheBrandChannel) {
  const UpdateFacilityConfig config = build_update_facility_config();
  EXPECT_EQ(config.endpoint, "https://" + std::string(env::download_host()) + "/downloads/corvane/latest.json");
  EXPECT_EQ(config.channel, "downloads/corvane");
  EXPECT_EQ(config.user_agent, std::string("quillory_corvane/") + CORVANE_VERSION);
  EXPECT_FALSE(config.allow_loopback_http);
  EXPECT_EQ(config.low_speed_bytes_per_second, 1024u);
  EXPECT_EQ(config.low_speed_window, std::chrono::seconds{60});
  EXPECT_EQ(config.connect_timeout, std::chrono::seconds{15});
}

json rollback_manifest(const json& entry) { return {{"version", "1.2.3"}, {"rollback", entry}}; }

TEST_F(UpdateCheckTest, RollbackInformationIsRefreshedAfterEverySuccessfulCheck) {
  route_channel(
      {{"status", 204}},
      {{"json", rollback_manifest(
                    {{"version", "1.2.2"},
                     {"platforms", {{"linux-x86_64", {{"url", "https://r/1.2.2.deb"}, {"signature", "U0lH"}}}}}})}});
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(load_update_state().cached_rollback_version, "1.2.2");
  EXPECT_EQ(load_update_state().cached_rollback_url, "https://r/1.2.2.deb");

  route_channel({{"json", manifest("1.2.4")}},
                {{"json", rollback_manifest({{"version", "1.2.3"},
                                             {"platforms", {{"linux-x86_64", {{"url", "https://r/1.2.3.deb"}}}}}})}});
  ASSERT_TRUE(check().has_value());
  EXPECT_EQ(load_update_state().cached_rollback_version, "1.2.3");
  EXPECT_EQ(hits(kChannelPath), 4u);  // each check, then its rollback entry
}

TEST_F(UpdateCheckTest, RollbackManifestStoresOnlyACompleteEntry) {
  const json full = {{"version", "1.2.2"},
                     {"platforms", {{"linux-x86_64", {{"url", "https://r/1.2.2.deb"}, {"signature", "U0lH"}}}}}};
  json unsigned_entry = full;
  unsigned_entry["version"] = "1.2.1";
  unsigned_entry["platforms"]["linux-x86_64"] = {{"url", "https://r/1.2.1.deb"}};
  json numeric = full;
  numeric["version"] = 122;
  json no_url = full;
  no_url["platforms"]["linux-x86_64"].erase("url");
  const struct {
    const char* name;
    json response;
    std::optional<std::string> version;  // stored afterwards; none: the older information stays
    std::optional<std::string> signature;
  } cases[] = {
      {"no rollback", {{"json", {{"version", "1.2.3"}}}}, std::nullopt, std::nullopt},
      {"version a number", {{"json", rollback_manifest(numeric)}}, std::nullopt, std::nullopt},
      {"no address", {{"json", rollback_manifest(no_url)}}, std::nullopt, std::nullopt},
      {"not JSON", {{"text", "{"}}, std::nullopt, std::nullopt},
      {"status 500 with valid JSON", {{"status", 500}, {"json", rollback_manifest(full)}}, "1.2.2", "U0lH"},
      {"no signature", {{"json", rollback_manifest(unsigned_entry)}}, "1.2.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Older information, with its signature beside it.
    {
      std::lock_guard guard(update_state_lock());
      UpdateState state = load_update_state();
      state.cached_rollback_version = "1.0.0";
      state.cached_rollback_url = "https://r/1.0.0.deb";
      save_update_state(state);
    }
    ASSERT_TRUE(write_updater_file(*signature_file(), "T0xE").has_value());

    route(kRollbackPath, c.response);
    run_coro(fetch_update_manifest(*shared_));
    const UpdateState state = load_update_state();
    const bool stored = c.version.has_value();
    EXPECT_EQ(state.cached_rollback_version, stored ? *c.version : "1.0.0");
    EXPECT_EQ(state.cached_rollback_url, stored ? "https://r/" + *c.version + ".deb" : "https://r/1.0.0.deb");
    if (stored && !c.signature) {
      EXPECT_FALSE(std::filesystem::exists(*signature_file()));
      continue;
    }
    EXPECT_EQ(corvane::testing::read_file(*signature_file()), stored ? *c.signature : "T0xE");
    struct stat info{};
    ASSERT_EQ(::stat(signature_file()->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(signature_file()->filename(), "rollback.deb.sig");
  EXPECT_EQ(signature_file()->parent_path().filename(), "rollback");
}

class UpdateDownloadTest : public UpdaterCloudTest {
 protected:
  Result<std::string> download(const UpdateRecord& update, UpdateFacility facility) {
    return run_coro(facility.download(update, [this](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      shared_->report_download_progress("1.2.4", chunk, total);
    }));
  }
  Result<std::string> download(const UpdateRecord& update) { return download(update, facility()); }
  void start_progress() {
    UpdateProgress progress;
    progress.version = "1.2.4";
    progress.phase = std::string(kPhaseDownloading);
    shared_->set_update_progress(progress);
  }
};

TEST_F(UpdateDownloadTest, VerifiedPackageComesBackWithProgress) {
  const auto package = signed_package(release_comment("1.2.4"), 1000);
  // Sent with its length in slices of 250 bytes.
  start_progress();
  auto got = download(serve(package, "1.2.4", {{"chunk_size", 250}, {"chunk_delay_ms", 50}}));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, package.bytes);
  auto events = app_->payloads(kEventUpdateProgress);
  ASSERT_FALSE(events.empty());
  std::uint64_t last = 0;
  for (const auto& event : events) {
    const auto downloaded = event["downloadedBytes"].get<std::uint64_t>();
    EXPECT_GT(downloaded, last) << event;
    last = downloaded;
    EXPECT_EQ(event["totalBytes"], 1000) << event;
    EXPECT_DOUBLE_EQ(event["percent"].get<double>(), static_cast<double>(downloaded) / 10.0) << event;
  }
  EXPECT_EQ(last, 1000u);
  EXPECT_EQ(events.back()["percent"], 100.0);
  EXPECT_EQ(shared_->current_update_progress()->total_bytes, 1000u);

  // Chunked, without a length: the totals and percents are null.
  app_ = std::make_shared<FakeApp>();
  shared_ = std::make_shared<UpdaterShared>(app_, hub_, kProduct, clock_);
  start_progress();
  got = download(serve(package, "1.2.4", {{"chunked", true}, {"chunk_size", 300}}));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  events = app_->payloads(kEventUpdateProgress);
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_TRUE(event["totalBytes"].is_null()) << event;
    EXPECT_TRUE(event["percent"].is_null()) << event;
  }
  EXPECT_EQ(events.back()["downloadedBytes"], 1000);

  const json sent = cloud_->log({{"kind", "http"}, {"path_prefix", "/pkg/"}}).back();
  bool octets = false;
  for (const auto& h : sent["headers"]) octets |= h[0] == "Accept" && h[1] == "application/octet-stream";
  EXPECT_TRUE(octets) << sent["headers"];
}

TEST_F(UpdateDownloadTest, PackageWithoutValidSignedFactsIsNeverReturned) {
  const auto good = signed_package(release_comment("1.2.4"), 1000);
  const auto other = signed_package(release_comment("1.2.4"), 1200);
  const struct {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string reason;
  } cases[] = {
      {"another package's signature", good.bytes, other.signature, "signature_mismatch"},
      {"changed byte", std::string(good.bytes).replace(10, 1, "\x01"), good.signature, "signature_mismatch"},
      {"another channel", good.bytes, signed_package(release_comment("1.2.4", "downloads/ombrak-hub")).signature,
       "release_channel_mismatch"},
      {"expired", good.bytes,
       signed_package(release_comment("1.2.4", "downloads/corvane", std::time(nullptr) - 60)).signature,
       "release_expired"},
      {"another version", good.bytes, signed_package(release_comment("1.2.5")).signature, "release_version_mismatch"},
      {"no release facts", good.bytes, signed_package("built by hand").signature, "release_facts_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Packages of one size hold the same bytes: the release-fact cases sign the good package.
    const SignedPackage served{c.bytes, c.signature};
    auto got = download(serve(served, "1.2.4"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "signature verification failed: " + c.reason);
  }
}

TEST_F(UpdateDownloadTest, FailedRequestsGiveTheirReason) {
  const auto package = signed_package(release_comment("1.2.4"));
  auto missing = download(serve(package, "1.2.4", {{"status", 404}, {"text", "no such package"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "Download request failed with status: 404 Not Found");

  // A route that never answers is abandoned at the low-speed limit, well before the overall one.
  auto config = facility_config();
  config.low_speed_window = std::chrono::seconds{1};
  auto slow = UpdateFacility::create(config, clock_);
  ASSERT_TRUE(slow.has_value());
  auto stalled = download(serve(package, "1.2.4", {{"stall", true}}), *slow);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_NE(stalled.error().text.find("too slow"), std::string::npos) << stalled.error().text;

  // Only https, or loopback http in a facility built for it.
  UpdateRecord plain = serve(package, "1.2.4");
  plain.package_url = "http://downloads.example/pkg.deb";
  auto refused = download(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "update address must be https: http://downloads.example/pkg.deb");
  EXPECT_EQ(app_->payloads(kEventUpdateProgress).size(), 0u);
}

}  // namespace
}  // namespace corvane::app::testing
