// The station panels' status and settings commands through the window's command router, over a
// temp APPDATA with real station files, roster and configuration file.
#include "core/dimensioning/station_commands.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/base_commands.hpp"
#include "app_test_support.hpp"
#include "core/base/clock.hpp"
#include "core/base/instant.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/hub/hub_state.hpp"
#include "core/records/dim_station_state.hpp"
#include "core/ws/bindings.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;
using testing::ReplyBox;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z.
const WallTime kStationNow{std::chrono::seconds{1'700'000'000}};

// Local dates in UTC for the tests that do not set a zone.
class StationCommands : public ::testing::Test {
 protected:
  // The C library caches the zone, so tzset has to run after tz_ has set TZ. Members are complete
  // before this body starts, which guarantees that order.
  StationCommands() {
    ::tzset();
    config::HubConfig config;
    // The hub takes its time from the test clock, so "today" is 2023-11-14 in UTC unless a test
    // moves the clock or the zone.
    state_.hub = ws::create_hub_state(config, hub::HubStateOptions{.clock = clock_, .sealer = nullptr});
    router_ = std::make_unique<CommandRouter>(state_);
    bind_base_commands(*router_);
    // Created up front because the tests put station files straight into this folder and the
    // setters save config.toml there.
    fs::create_directories(folder());
  }
  // Runs after a test's own zone override has ended but before tz_ is destroyed, so it reads UTC
  // again and clears a zone such as Asia/Shanghai from the library's cache.
  ~StationCommands() override { ::tzset(); }

  fs::path folder() const { return dir_.path() / "appdata" / "QuilloryHub"; }
  fs::path history() const { return dimensioning::history_file_path(folder()); }
  fs::path calibration_log() const { return dimensioning::calibration_log_path(folder()); }

  // Takes the same route as the window: the router must know the command, and the helper then
  // waits for the reply and parses it. Error answers such as {"error": ...} come back in the same
  // way, so callers compare them as ordinary JSON.
  json call(const std::string& name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, args, box.reply()));
    return box.wait_json();
  }
  // Wraps the value under the "params" key as it is, even when it is a number, null or an array.
  // To leave the key out altogether, use call directly.
  json with_params(const std::string& name, json params) { return call(name, json{{"params", std::move(params)}}); }

  // Appends straight to the roster in memory, so the order of the calls is the order of the
  // entries. StationBindingAndLabel relies on that when it addresses entries by index.
  void add_binding(std::string brand, std::optional<std::string> label, ws::BindingState state) {
    ws::BindingEntry entry;
    entry.local_key = "k" + std::to_string(++bindings_);
    entry.brand = std::move(brand);
    entry.display_name = std::move(label);
    entry.state = state;
    state_.hub->roster().file().write_blocking()->entries.push_back(std::move(entry));
  }

  // Each row ends with a newline, the last one too, so more text can be appended directly.
  static std::string rows(int count, const std::string& row) {
    std::string text;
    for (int i = 0; i < count; ++i) text += row + "\n";
    return text;
  }

  // Declaration order matters: the directory comes before the environment that points into it, and
  // the router comes after the state it was built from, so it is destroyed first.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").c_str()};
  ScopedEnv tz_{"TZ", "UTC"};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kStationNow);
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
  int bindings_ = 0;
};

// ---- status ----

TEST_F(StationCommands, StatusCountsTodaysRowsByState) {
  // The field n numbers the rows so the checks can tell which ones came back. Rows 1 to 4 carry
  // today's date as text; the later ones have an older date, none at all, or a number in its
  // place.
  std::string text;
  text += R"({"local_date":"2023-11-14","state":"measured","n":1})"
          "\n";
  text += R"({"local_date":"2023-11-14","state":"queued","n":2})"
          "\n";
  text += R"({"local_date":"2023-11-14","state":"rejected","n":3})"
          "\n";
  text += R"({"local_date":"2023-11-14","state":"cloud_rejected","n":4})"
          "\n";
  text += R"({"local_date":"2023-11-13","state":"measured","n":5})"
          "\n";
  text += R"({"state":"measured","n":6})"
          "\n";
  text += R"({"local_date":7,"state":"measured","n":7})"
          "\n";
  text += "not json\n";
  for (int n = 8; n <= 12; ++n)
    text += R"({"local_date":"2023-11-12","state":"measured","n":)" + std::to_string(n) + "}\n";
  corvane::testing::write_file(history(), text);

  const json out = call("cmd_dimensioning_status");
  // The four rows of today add up to 2 + 1 + 1: the cloud_rejected row counts as measured beside
  // row 1.
  EXPECT_EQ(out["today"], json({{"measured", 2}, {"queued", 1}, {"rejected", 1}}));
  // Seven rows before the broken line and five after it make 12. The line that is not JSON is
  // skipped, while rows without a usable date still count towards the total.
  EXPECT_EQ(out["total_count"], 12);
  ASSERT_EQ(out["recent_history"].size(), 10u);
  // The end of the file is the newest, so the ten entries run from 12 down to 3 and rows 1 and 2
  // drop out.
  EXPECT_EQ(out["recent_history"][0]["n"], 12);
  EXPECT_EQ(out["recent_history"][9]["n"], 3);
  EXPECT_EQ(out["snapshot"]["calibration_state"], "invalid");
  EXPECT_EQ(out["last_calibration_log"], nullptr);
  EXPECT_EQ(out["calibration_log_recent"], json::array());
  EXPECT_EQ(out["binding_state"], nullptr);
  EXPECT_EQ(out["station_label"], nullptr);
}

TEST_F(StationCommands, StatusReadsALargeHistoryWhole) {
  const std::string today = R"({"local_date":"2023-11-14","state":"measured"})";
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t total;
  };
  // A padded row takes 1556 bytes with its newline, so 2100 of them make 3,267,600 bytes, just
  // over 3 MiB (3,145,728). The plain rows are 47 bytes each, so the first two cases stay below
  // 100 kB and differ only in the row count.
  const std::string padding(1500, 'x');
  const std::string wide = R"({"local_date":"2023-11-14","state":"measured","pad":")" + padding + "\"}";
  const Case cases[] = {
      {"2000 rows from the tail", rows(2000, today), 2000},
      {"2001 rows read whole", rows(2001, today), 2001},
      {"3 MiB read whole", rows(2100, wide), 2100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::write_file(history(), c.text);
    const json out = call("cmd_dimensioning_status");
    EXPECT_EQ(out["total_count"], c.total);
    // All rows carry today's date, so a count taken from part of the file would show up here as
    // well as in the total.
    EXPECT_EQ(out["today"]["measured"], c.total);
    EXPECT_EQ(out["recent_history"].size(), 10u);
  }
  // Past the tail and not UTF-8: nothing is shown rather than a partial count.
  corvane::testing::write_file(history(), rows(2001, today) + "\xff\xfe\n");
  const json out = call("cmd_dimensioning_status");
  EXPECT_EQ(out["total_count"], 0);
  EXPECT_EQ(out["recent_history"], json::array());
  EXPECT_EQ(out["today"]["measured"], 0);
}

TEST_F(StationCommands, StatusCalibrationLogNewestFirst) {
  corvane::testing::write_file(calibration_log(), "{\"i\":1}\n{\"i\":2}\n{\"i\":3}\n");
  json out = call("cmd_dimensioning_status");
  EXPECT_EQ(out["calibration_log_recent"], json::parse(R"([{"i":3},{"i":2},{"i":1}])"));
  EXPECT_EQ(out["last_calibration_log"], out["calibration_log_recent"][0]);

  // Eight lines against a limit of five: the answer holds the 9 first and then four of the zeros,
  // so the cut removes the oldest.
  corvane::testing::write_file(calibration_log(), rows(7, "{\"i\":0}") + "{\"i\":9}\n");
  out = call("cmd_dimensioning_status");
  EXPECT_EQ(out["calibration_log_recent"].size(), 5u);
  EXPECT_EQ(out["last_calibration_log"], json({{"i", 9}}));
}

TEST_F(StationCommands, TodayIsTheLocalDate) {
  // TZ alone does not move a zone the library has already cached, hence the tzset that follows.
  ScopedEnv zone{"TZ", "Asia/Shanghai"};
  ::tzset();
  // 1,700,000,000 is 22:13:20, so taking off those 80,000 seconds gives midnight, and adding
  // 84,600 gives 23:30 UTC on the 14th. In Shanghai, eight hours ahead, that is 07:30 on the 15th.
  clock_->set_wall(WallTime{} + std::chrono::seconds{1'700'000'000 - 22 * 3600 - 13 * 60 - 20 + 23 * 3600 + 30 * 60});
  ASSERT_EQ(format_rfc3339(clock_->wall_now()), "2023-11-14T23:30:00Z");
  corvane::testing::write_file(history(), R"({"local_date":"2023-11-15","state":"measured"})"
                                          "\n"
                                          R"({"local_date":"2023-11-14","state":"measured"})"
                                          "\n");
  EXPECT_EQ(call("cmd_dimensioning_status")["today"]["measured"], 1);
  // The result is the local day itself, with no retention days taken off yet.
  EXPECT_EQ(dimensioning::retention_cutoff_date(clock_->wall_now()),
            std::chrono::year_month_day{std::chrono::year{2023} / 11 / 15});
}

TEST_F(StationCommands, StationBindingAndLabel) {
  // No binding: the hub's name.
  state_.hub->config.write_blocking()->hub.display_name = "前台 Hub";
  state_.hub->config.write_blocking()->cloud.org_name = "仓一";
  json out = call("cmd_dimensioning_status");
  EXPECT_EQ(out["station_label"], "前台 Hub");
  EXPECT_EQ(out["organization_name"], "仓一");

  // Sets up three entries: index 0 has another brand and is passed over although it is active,
  // index 1 matches the brand but has no name, and index 2 matches and has one.
  add_binding("other", "别的", ws::BindingState::kActive);
  add_binding("varnello", std::nullopt, ws::BindingState::kRevoking);
  add_binding("varnello", "第二工位", ws::BindingState::kActive);
  out = call("cmd_dimensioning_status");
  // The first matching entry wins even while it is being revoked; a later active one is not
  // preferred. Its missing name falls back to the hub's name, not to the next entry's.
  EXPECT_EQ(out["binding_state"], "revoking");
  EXPECT_EQ(out["station_label"], "前台 Hub");

  // An empty name is still a name: it is shown as it is, and the fallback applies only when the
  // name is absent.
  state_.hub->roster().file().write_blocking()->entries[1].display_name = "";
  out = call("cmd_dimensioning_status");
  EXPECT_EQ(out["station_label"], "");
  EXPECT_EQ(call("cmd_station_settings")["station_label"], "");

  // Brands are compared with case, so index 1 stops matching and index 2 supplies both the label
  // and the state.
  state_.hub->roster().file().write_blocking()->entries[1].brand = "Varnello";
  out = call("cmd_dimensioning_status");
  EXPECT_EQ(out["station_label"], "第二工位");
  EXPECT_EQ(out["binding_state"], "active");
}

// ---- setters ----

fs::path config_toml(const fs::path& folder) { return folder / "config.toml"; }

TEST_F(StationCommands, SceneTypeIsTrimmedAndExact) {
  struct Case {
    const char* name;
    json params;
    json stored;
  };
  // A null in stored means that the setting ends up cleared. Trimming covers the no-break and
  // ideographic spaces too, and anything that leaves no text, including a wrong type or params
  // that are not an object, clears the setting instead of being refused.
  const Case cases[] = {
      {"spaces", json{{"scene_type", " dock "}}, "dock"},
      {"ideographic space", json{{"scene_type", "\u3000wrapping"}}, "wrapping"},
      {"empty", json{{"scene_type", ""}}, nullptr},
      {"blanks", json{{"scene_type", " \u00a0 "}}, nullptr},
      {"a number", json{{"scene_type", 7}}, nullptr},
      {"missing", json::object(), nullptr},
      {"params not an object", json(7), nullptr},
      {"params null", json(nullptr), nullptr},
      {"params an array", json::array(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a stored value, so a clear is a visible change and not just the
    // default.
    state_.hub->config.write_blocking()->dimensioning.scene_type = "packing_station";
    EXPECT_EQ(with_params("cmd_station_set_scene_type", c.params), json({{"scene_type", c.stored}}));
    EXPECT_EQ(state_.hub->config.read_blocking()->dimensioning.scene_type.has_value(), !c.stored.is_null());
    EXPECT_EQ(call("cmd_station_settings")["scene_type"], c.stored);
  }
  // Gives the file and the memory a known good value first, so that the refused "Dock" below can
  // be shown to change neither.
  ASSERT_EQ(with_params("cmd_station_set_scene_type", json{{"scene_type", "dock"}})["scene_type"], "dock");
  const std::string before = corvane::testing::read_file(config_toml(folder()));
  EXPECT_EQ(with_params("cmd_station_set_scene_type", json{{"scene_type", "Dock"}}),
            json({{"error", "scene_type_invalid"}}));
  EXPECT_EQ(corvane::testing::read_file(config_toml(folder())), before);
  EXPECT_EQ(state_.hub->config.read_blocking()->dimensioning.scene_type, "dock");
}

TEST_F(StationCommands, FailedSaveKeepsTheChangeInMemory) {
  // Turns config.toml itself into a directory with something inside, which a saved file cannot
  // replace, so the write fails while the rest of the folder stays usable.
  fs::create_directories(config_toml(folder()) / "in-the-way");
  const json out = with_params("cmd_station_set_scene_type", json{{"scene_type", "wrapping"}});
  ASSERT_TRUE(out.contains("error"));
  EXPECT_TRUE(out["error"].get<std::string>().starts_with("保存场景类型失败：写入配置失败: ")) << out;
  // The new value is applied before the save and is not rolled back, so an error answer here does
  // not mean that the old setting is still in force.
  EXPECT_EQ(call("cmd_station_settings")["scene_type"], "wrapping");

  const json mode = with_params("cmd_station_set_support_mode", json{{"mode", "pad"}});
  EXPECT_TRUE(mode["error"].get<std::string>().starts_with("保存支撑模式失败：写入配置失败: ")) << mode;
  EXPECT_EQ(state_.hub->config.read_blocking()->dimensioning.support.mode, "pad");
}

TEST_F(StationCommands, SupportModePlaneDropsThePad) {
  {
    // The write guard ends with this block. It must be released before the command below, which
    // needs the same configuration.
    auto live = state_.hub->config.write_blocking();
    auto& support = live->dimensioning.support;
    support.pad_height_mm = 50;
    support.pad_tilt_deg = 0.5;
    support.pad_calibrated_at = "2023-11-01T00:00:00Z";
    support.pad_label = "垫一";
    support.pad_deviation_tolerance_mm = 7;
  }
  json out = with_params("cmd_station_set_support_mode", json{{"mode", " pad "}});
  EXPECT_EQ(out["support"]["mode"], "pad");
  EXPECT_EQ(out["support"]["pad_height_mm"], 50.0);
  EXPECT_EQ(out["support"]["pad_label"], "垫一");

  // Switching to plane clears the four values that describe one particular pad but keeps the
  // deviation tolerance, which is why that field is checked separately.
  out = with_params("cmd_station_set_support_mode", json{{"mode", "plane"}});
  EXPECT_EQ(out["support"]["mode"], "plane");
  for (const char* key : {"pad_height_mm", "pad_tilt_deg", "pad_calibrated_at", "pad_label"}) {
    EXPECT_EQ(out["support"][key], nullptr) << key;
  }
  EXPECT_EQ(out["support"]["pad_deviation_tolerance_mm"], 7.0);
  const std::string saved = corvane::testing::read_file(config_toml(folder()));
  // A cleared value has to vanish from the file as well, or the next load would bring the pad
  // back.
  EXPECT_EQ(saved.find("pad_height_mm"), std::string::npos);
  EXPECT_NE(saved.find("pad_deviation_tolerance_mm"), std::string::npos);

  // Unlike the scene type, this setting has no cleared state, so an empty or missing mode is an
  // error and the stored one stays.
  for (const json& params : {json{{"mode", "PAD"}}, json{{"mode", ""}}, json::object(), json(7)}) {
    EXPECT_EQ(with_params("cmd_station_set_support_mode", params), json({{"error", "support_mode_invalid"}})) << params;
  }
  EXPECT_EQ(state_.hub->config.read_blocking()->dimensioning.support.mode, "plane");
}

TEST_F(StationCommands, RetentionChoicesAndSweep) {
  // The value must be a JSON integer out of the listed choices: 90.0 is refused for its type
  // although 90 is a choice, and 60 is refused for its value.
  for (const json& days : {json(90.0), json("90"), json(0), json(-30), json(60), json(nullptr)}) {
    EXPECT_EQ(with_params("cmd_station_set_retention", json{{"days", days}}),
              json({{"error", "retention_days_invalid"}}))
        << days;
  }
  // Refused requests must not leave a settings file behind.
  EXPECT_FALSE(fs::exists(records::dim::station_settings_path(folder())));
  EXPECT_EQ(with_params("cmd_station_set_retention", json{{"days", 365}})["retention_days"], 365);

  // Rows far in the past and one of today (the retention setter uses the real date).
  const auto today = dimensioning::retention_cutoff_date(system_clock().wall_now());
  // Zero-padded to the same form as local_date in the rows, for example 2024-03-05, so that the
  // row counts as one of today.
  const std::string today_text = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(today.year()),
                                             static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  corvane::testing::write_file(history(), R"({"local_date":"2001-01-01","state":"measured"})"
                                          "\n"
                                          R"({"local_date":"2001-01-02","state":"measured"})"
                                          "\n"
                                          R"({"local_date":")" +
                                              today_text +
                                              R"(","state":"measured"})"
                                              "\n");
  corvane::testing::write_file(calibration_log(), R"({"at":"2001-01-01T00:00:00Z"})"
                                                  "\n");
  // The two rows of 2001 and the one calibration entry go, and today's row stays. The repeat below
  // finds nothing left, so the sweep can run any number of times.
  EXPECT_EQ(with_params("cmd_station_set_retention", json{{"days", 30}}),
            json({{"retention_days", 30}, {"removed_history", 2}, {"removed_calibration", 1}}));
  EXPECT_EQ(with_params("cmd_station_set_retention", json{{"days", 30}}),
            json({{"retention_days", 30}, {"removed_history", 0}, {"removed_calibration", 0}}));
  EXPECT_EQ(call("cmd_station_settings")["retention_days"], 30);
}

// ---- settings view ----

TEST_F(StationCommands, SettingsViewOfAFreshStation) {
  const json out = call("cmd_station_settings");
  // Entries are listed even when their files do not exist, with a size of zero.
  ASSERT_EQ(out["storage"].size(), 13u);
  for (const json& entry : out["storage"]) EXPECT_EQ(entry["bytes"], 0) << entry;
  EXPECT_EQ(out["storage_total"], 0);
  EXPECT_EQ(out["retention_days"], 90);
  EXPECT_EQ(out["retention_choices"], json({30, 90, 180, 365}));
  EXPECT_EQ(out["scene_types"], json({"packing_station", "dock", "wrapping"}));
  EXPECT_EQ(out["capture_serial_set"], false);
  EXPECT_EQ(out["queued_uploads"], 0);
  EXPECT_EQ(out["support"]["mode"], "plane");
  EXPECT_EQ(out["scales_count"], 0);
  // Pins the number of keys in the view, so a field added to the answer has to be reflected here.
  EXPECT_EQ(out.size(), 17u);
}

TEST_F(StationCommands, SettingsRetentionFallsBackTo90) {
  const fs::path settings = records::dim::station_settings_path(folder());
  // Zero, a negative number, a file that does not parse and a missing key all lead to the default
  // instead of an error or a sweep that removes everything.
  for (const char* text : {"{\"history_retention_days\":0}", "{\"history_retention_days\":-5}", "{bad", "{}"}) {
    corvane::testing::write_file(settings, text);
    EXPECT_EQ(call("cmd_station_settings")["retention_days"], 90) << text;
  }
  corvane::testing::write_file(settings, "{\"history_retention_days\":180}");
  const json out = call("cmd_station_settings");
  EXPECT_EQ(out["retention_days"], 180);
  // The settings file is the one file this test has written, so its own few bytes make the total
  // positive, while a fresh station reports zero.
  EXPECT_GT(out["storage_total"], 0);
}

// ---- helpers ----

TEST(StationHelpers, HistoryFilterFromParams) {
  struct Case {
    const char* name;
    json params;
    dimensioning::HistoryFilter expected;
  };
  // Each field is read by itself and stays absent unless it holds text that is not blank. Trimming
  // affects the ends only, so " 箱 A " keeps its inner space, and params that are not an object
  // give an empty filter.
  const Case cases[] = {
      {"all four",
       json{{"from_date", "2024-01-01"}, {"to_date", " 2024-02-01 "}, {"state", "queued"}, {"keyword", " 箱 A "}},
       {"2024-01-01", "2024-02-01", "queued", "箱 A"}},
      {"number date", json{{"from_date", 20240101}}, {}},
      {"blank keyword", json{{"keyword", " \u3000 "}}, {}},
      {"not an object", json::array({"2024-01-01"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = dimensioning::history_filter_from_params(c.params);
    EXPECT_EQ(filter.from_date, c.expected.from_date);
    EXPECT_EQ(filter.to_date, c.expected.to_date);
    EXPECT_EQ(filter.state, c.expected.state);
    EXPECT_EQ(filter.keyword, c.expected.keyword);
  }
}

TEST(StationHelpers, DispatchViewKeepsItsOrderAndTheStoredBase) {
  TempDir dir;
  config::HubConfig config;
  // A blank base counts as unset, so the cloud's base is used in its place.
  config.dimensioning.api_base = "  ";
  config.cloud.api_base = " https://cloud.example.test/ ";
  config.dimensioning.device_token = SecretText("tok-view-secret");
  TestClock clock(kStationNow);
  const auto view = dimensioning::dispatch_config_view(config, dir.path(), clock);
  // The keys are collected from the view itself because the default nlohmann json type sorts them
  // by name, and copying into it would hide the order being checked.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dispatch", "csv_columns_known", "api"}));
  keys.clear();
  for (const auto& [key, value] : view["api"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_base", "device_token_set", "queued_uploads", "dead_letter_uploads",
                                            "evidence_pending_uploads", "last_upload_success_at", "last_flush_at"}));
  // Shown exactly as stored, with the outer spaces and the trailing slash, so the view does not
  // normalize the address.
  EXPECT_EQ(view["api"]["api_base"], " https://cloud.example.test/ ");
  EXPECT_EQ(view["api"]["device_token_set"], true);
  EXPECT_EQ(view["csv_columns_known"].size(), 14u);
  // Searches the whole serialized view, so a token leaking through any field is found, not just
  // one under the expected key.
  EXPECT_EQ(view.dump().find("tok-view-secret"), std::string::npos);
}

TEST_F(StationCommands, SweepLogsOnlyWhatItDid) {
  auto logs = corvane::testing::LogCapture::of_target("corvane_core::dimensioning::station_commands");
  // The cutoff day is passed in, so this sweep does not depend on the real date: a row four days
  // old lies within the default 90 days, nothing is removed and nothing may be logged.
  const auto today = std::chrono::year_month_day{std::chrono::year{2023} / 11 / 14};
  corvane::testing::write_file(history(), R"({"local_date":"2023-11-10","state":"measured"})"
                                          "\n");
  dimensioning::sweep_history_retention(folder(), today);
  EXPECT_TRUE(logs.lines().empty());

  // History replaced by a directory: the sweep fails with one warning and the view still answers.
  fs::remove(history());
  // A directory with content now stands where the history file belongs, so it can neither be read
  // as a file nor be replaced by one.
  fs::create_directories(history() / "x");
  dimensioning::sweep_history_retention(folder(), today);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].message.find("Station 保留期 sweep 失败（不阻断页面）"), std::string::npos);
  // The failed sweep must not stop the settings page, so the view is asked for afterwards and
  // still gives the default.
  EXPECT_EQ(call("cmd_station_settings")["retention_days"], 90);
}

// ---- router ----

TEST_F(StationCommands, ParamsOfAnyJsonReachTheBody) {
  // The key is present in each call, so the command's own validation answers. Leaving the key out,
  // as in the last check, is caught earlier and gives the router's message instead.
  for (const json& params : {json(nullptr), json(7), json::array()}) {
    EXPECT_EQ(with_params("cmd_station_set_support_mode", params), json({{"error", "support_mode_invalid"}})) << params;
    EXPECT_EQ(with_params("cmd_station_set_retention", params), json({{"error", "retention_days_invalid"}})) << params;
  }
  EXPECT_EQ(call("cmd_station_set_retention", json::object()),
            json({{"error",
                   "invalid args `params` for command `cmd_station_set_retention`: command "
                   "cmd_station_set_retention missing required key params"}}));
}

TEST_F(StationCommands, NoTokenInAnyAnswer) {
  state_.hub->config.write_blocking()->dimensioning.device_token = SecretText("tok-answer-secret");
  const json status = call("cmd_dimensioning_status");
  // The answer may say that a token is set, but never which; the searches below cover the whole
  // text of both views.
  EXPECT_EQ(status["snapshot"]["device_token_set"], true);
  EXPECT_EQ(status.dump().find("tok-answer-secret"), std::string::npos);
  EXPECT_EQ(call("cmd_station_settings").dump().find("tok-answer-secret"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
