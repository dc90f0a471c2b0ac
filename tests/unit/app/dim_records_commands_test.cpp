// The station's history page, CSV export, re-dispatch and output settings commands through the
// window's command router, over a temp APPDATA with real station files, socat pseudo-terminals, a
// FIFO nobody reads and stub xdotool programs.
#include "app/commands/dim_records_commands.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/feature_wiring.hpp"
#include "app_test_support.hpp"
#include "core/base/clock.hpp"
#include "core/base/unique_fd.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/dimensioning/history/station_history_csv.hpp"
#include "core/records/dim_queue.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/devices/scale_engine_support.hpp"
#include "tests/unit/dimensioning/dispatch_test_support.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using dispatch_test::StubPath;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::ReplyBox;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// 2026-03-01T08:00:00Z, 16:00 in Shanghai.
const WallTime kRecordsNow{std::chrono::seconds{1'772'352'000}};
constexpr const char* kSampleTime = "2026-03-01T08:00:00+00:00";

// A history row as the measuring job writes it.
json history_row(const std::string& ref, const std::string& at, const std::string& state,
                 const std::string& local_date = "2026-03-01") {
  return {{"at", at},
          {"client_ref", ref},
          {"local_date", local_date},
          {"state", state},
          {"subject_type", "carton"},
          {"subject_ref", "SO-" + ref},
          {"subject_code", "C-" + ref},
          {"length_mm", 300},
          {"width_mm", 200},
          {"height_mm", 100},
          {"dim_volume_cm3", 6000},
          {"weight_g", 1250},
          {"calibration_state", "valid"}};
}

std::string jsonl(const std::vector<json>& rows) {
  std::string text;
  for (const json& row : rows) text += row.dump() + "\n";
  return text;
}

class DimRecordsCommands : public ::testing::Test {
 protected:
  DimRecordsCommands() {
    ::tzset();
    fs::create_directories(folder());
  }
  ~DimRecordsCommands() override {
    router_.reset();
    ::tzset();
  }

  // The program's commands, then this module's bound again with the test's clock and limits. One
  // runtime thread: a command that held it would keep every other command waiting.
  void start(config::HubConfig config = {}, DimRecordsDeps deps = {}) {
    router_.reset();
    state_.hub = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_, .sealer = nullptr});
    router_ = std::make_unique<CommandRouter>(state_, 1);
    wire_features(*router_);
    deps.clock = clock_;
    bind_dim_records_commands(*router_, deps);
  }

  json call(const std::string& name, json args = json::object()) {
    ReplyBox box;
    EXPECT_TRUE(router_->route(name, std::move(args), box.reply())) << name;
    return box.wait_json();
  }
  json with_params(const std::string& name, json params) { return call(name, json{{"params", std::move(params)}}); }

  fs::path folder() const { return home_.path() / "QuilloryHub"; }
  fs::path history() const { return folder() / "dimensioning-history.jsonl"; }
  fs::path calibration_log() const { return folder() / "dimensioning-calibration-log.jsonl"; }
  fs::path exports() const { return folder() / "varnello-exports"; }
  fs::path stats_file() const { return records::dim::stats_file_path(records::dim::dimensioning_queue_path(folder())); }

  TempDir home_;
  ScopedEnv appdata_{"APPDATA", home_.path().c_str()};
  ScopedEnv zone_{"TZ", "Asia/Shanghai"};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(kRecordsNow);
  ManagedState state_;
  std::unique_ptr<CommandRouter> router_;
};

// ---- history page ----

TEST_F(DimRecordsCommands, HistoryPageReadsPageAndSizeAsNonNegativeIntegers) {
  std::vector<json> rows;
  for (int i = 1; i <= 25; ++i)
    rows.push_back(history_row("r" + std::to_string(i), "2026-03-01T07:00:00+00:00", "measured"));
  write_file(history(), jsonl(rows));
  start();
  struct Case {
    json params;
    std::uint64_t page;
    std::uint64_t page_size;
    std::size_t rows;
    std::string first_ref;  // newest first
  };
  const std::vector<Case> cases = {
      {json::object(), 1, 20, 20, "r25"},
      {{{"page", 0}}, 1, 20, 20, "r25"},
      {{{"page", 2}}, 2, 20, 5, "r5"},
      {{{"page_size", 500}}, 1, 200, 25, "r25"},
      {{{"page_size", 0}}, 1, 1, 1, "r25"},
      {{{"page", 3}, {"page_size", 10}}, 3, 10, 5, "r5"},
      {{{"page", -1}, {"page_size", -1}}, 1, 20, 20, "r25"},
      {{{"page", 2.0}, {"page_size", 2.0}}, 1, 20, 20, "r25"},
      {{{"page", "2"}, {"page_size", "2"}}, 1, 20, 20, "r25"},
      {{{"page", nullptr}, {"page_size", true}}, 1, 20, 20, "r25"},
      {json(7), 1, 20, 20, "r25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json page = with_params("cmd_dimensioning_history_page", c.params);
    EXPECT_EQ(page["page"], c.page) << page.dump().substr(0, 300);
    EXPECT_EQ(page["page_size"], c.page_size);
    EXPECT_EQ(page["matched"], 25);
    EXPECT_EQ(page["total_lines"], 25);
    ASSERT_EQ(page["rows"].size(), c.rows);
    EXPECT_EQ(page["rows"][0], history_row(c.first_ref, "2026-03-01T07:00:00+00:00", "measured"));
  }
}

TEST_F(DimRecordsCommands, HistoryPageFiltersSweepsAndToleratesAMissingFile) {
  start();
  // No history yet.
  EXPECT_EQ(with_params("cmd_dimensioning_history_page", json::object()),
            json({{"matched", 0}, {"page", 1}, {"page_size", 20}, {"rows", json::array()}, {"total_lines", 0}}));

  // One row past the 90-day retention (today is 2026-03-01 in Shanghai), three within it.
  write_file(history(), jsonl({history_row("old", "2025-11-01T01:00:00+00:00", "measured", "2025-11-01"),
                               history_row("a", "2026-02-27T01:00:00+00:00", "measured", "2026-02-27"),
                               history_row("b", "2026-02-28T01:00:00+00:00", "rejected", "2026-02-28"),
                               history_row("c", "2026-03-01T01:00:00+00:00", "queued")}));
  struct Case {
    json params;
    std::vector<std::string> refs;
  };
  const std::vector<Case> cases = {
      {json::object(), {"c", "b", "a"}},
      {{{"state", "   "}, {"keyword", " "}, {"from_date", ""}, {"to_date", "\t"}}, {"c", "b", "a"}},
      {{{"state", " rejected "}}, {"b"}},
      {{{"state", 5}, {"keyword", json::array()}}, {"c", "b", "a"}},
      {{{"from_date", "2026-02-28"}}, {"c", "b"}},
      {{{"to_date", "2026-02-27"}}, {"a"}},
      {{{"keyword", "so-C"}}, {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json page = with_params("cmd_dimensioning_history_page", c.params);
    EXPECT_EQ(page["total_lines"], 3) << "the old row is swept before counting";
    EXPECT_EQ(page["matched"], c.refs.size());
    std::vector<std::string> refs;
    for (const json& row : page["rows"]) refs.push_back(row["client_ref"].get<std::string>());
    EXPECT_EQ(refs, c.refs);
  }
  EXPECT_THAT(read_file(history()), ::testing::Not(HasSubstr("\"old\"")));
}

// ---- export ----

TEST_F(DimRecordsCommands, ExportChoosesTheFileByKindAndNamesItByLocalTime) {
  const std::vector<json> records = {history_row("a", "2026-02-28T01:00:00+00:00", "measured", "2026-02-28"),
                                     history_row("b, \"x\"", "2026-03-01T01:00:00+00:00", "rejected")};
  const std::vector<json> calibrations = {
      {{"at", "2026-03-01T02:00:00+00:00"}, {"route", "a"}, {"calibrated", true}, {"local_date", "2026-03-01"}}};
  write_file(history(), jsonl(records));
  write_file(calibration_log(), jsonl(calibrations));
  start();
  struct Case {
    json params;
    std::string prefix;
    std::string content;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {{{"kind", "calibration"}}, "varnello-calibration", dimensioning::build_calibration_csv(calibrations), 1},
      {{{"kind", "Calibration"}}, "varnello-records", dimensioning::build_records_csv(records), 2},
      {{{"kind", "records"}}, "varnello-records", dimensioning::build_records_csv(records), 2},
      {{{"kind", " calibration"}}, "varnello-records", dimensioning::build_records_csv(records), 2},
      {json::object(), "varnello-records", dimensioning::build_records_csv(records), 2},
      {{{"kind", "records"}, {"state", " rejected "}},
       "varnello-records",
       dimensioning::build_records_csv({records[1]}),
       1},
      {{{"kind", "calibration"}, {"from_date", "2026-03-02"}},
       "varnello-calibration",
       dimensioning::build_calibration_csv({}),
       0},
  };
  // Same second every time: the first export of each kind takes the plain name, later ones a suffix.
  std::map<std::string, int> taken;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json out = with_params("cmd_dimensioning_export_csv", c.params);
    ASSERT_TRUE(out.contains("path")) << out;
    const int n = ++taken[c.prefix];
    const std::string name = c.prefix + "-20260301-160000" + (n == 1 ? "" : "-" + std::to_string(n)) + ".csv";
    EXPECT_EQ(out, json({{"bytes", c.content.size()}, {"path", (exports() / name).string()}, {"rows", c.rows}}));
    EXPECT_EQ(read_file(exports() / name), c.content);
    struct stat st{};
    ASSERT_EQ(::stat((exports() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Only header lines for nothing matched; the earlier files were never overwritten.
  EXPECT_EQ(read_file(exports() / "varnello-calibration-20260301-160000.csv"),
            dimensioning::build_calibration_csv(calibrations));
  EXPECT_EQ(dimensioning::build_calibration_csv({}).find('\n'), dimensioning::build_calibration_csv({}).size() - 1);

  // A second later the plain name is free again.
  clock_->advance(1s);
  EXPECT_EQ(with_params("cmd_dimensioning_export_csv", json::object())["path"],
            (exports() / "varnello-records-20260301-160001.csv").string());
}

TEST_F(DimRecordsCommands, ExportWithoutAHistoryWritesTheHeaderOnly) {
  start();
  const json out = with_params("cmd_dimensioning_export_csv", json(7));
  const std::string header = dimensioning::build_records_csv({});
  EXPECT_EQ(out["rows"], 0);
  EXPECT_EQ(out["bytes"], header.size());
  EXPECT_EQ(read_file(out["path"].get<std::string>()), header);
}

TEST_F(DimRecordsCommands, ExportFailuresLeaveNoFolderOrPartialFile) {
  start();
  // A history that cannot be read: nothing is created.
  fs::create_directories(history());
  const json unreadable = with_params("cmd_dimensioning_export_csv", json::object());
  EXPECT_THAT(unreadable.value("error", ""), StartsWith("读取记录文件失败: ")) << unreadable;
  EXPECT_FALSE(fs::exists(exports()));
  fs::remove(history());

  // A file where the folder belongs.
  write_file(exports(), "");
  const json blocked = with_params("cmd_dimensioning_export_csv", json::object());
  EXPECT_THAT(blocked.value("error", ""), StartsWith("创建导出目录失败: ")) << blocked;
  fs::remove(exports());

  // A write that fails part way removes the file it created.
  std::vector<json> many;
  for (int i = 0; i < 200; ++i)
    many.push_back(history_row("r" + std::to_string(i), "2026-03-01T01:00:00+00:00", "measured"));
  write_file(history(), jsonl(many));
  fs::create_directories(exports());
  json cut;
  {
    corvane::testing::FileSizeLimit limit(4096);
    cut = with_params("cmd_dimensioning_export_csv", json::object());
  }
  EXPECT_EQ(cut, json({{"error", "写入导出文件失败: File too large"}}));
  EXPECT_TRUE(fs::is_empty(exports()));
}

// ---- re-dispatch ----

class DimRedispatch : public DimRecordsCommands {
 protected:
  config::HubConfig station(const config::DimDispatchSection& dispatch) const {
    config::HubConfig config;
    config.dimensioning.station_code = "DIM-7";
    config.dimensioning.dispatch = dispatch;
    return config;
  }
  json redispatch(json params) { return with_params("cmd_dimensioning_redispatch", std::move(params)); }
  static json key(const std::string& ref, const std::string& at) { return {{"client_ref", ref}, {"at", at}}; }
};

TEST_F(DimRedispatch, RefusesMissingKeysRowsAndStatesBeforeAnyOutput) {
  config::DimDispatchSection dispatch;
  dispatch.csv_enabled = true;
  start(station(dispatch));
  // Keys are checked before the history is read, even when it cannot be.
  fs::create_directories(history());
  for (const json& params : {key("", "t"), json{{"client_ref", "r"}}, json{{"client_ref", 5}, {"at", "t"}},
                             json{{"client_ref", "r"}, {"at", nullptr}}, json(7), json("r")}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(redispatch(params), json({{"error", "redispatch_row_key_required"}}));
  }
  EXPECT_THAT(redispatch(key("r", "t")).value("error", ""), StartsWith("读取记录文件失败: "));
  fs::remove(history());

  EXPECT_EQ(redispatch(key("r", "t")), json({{"error", "history_row_not_found"}}));
  write_file(history(), jsonl({history_row("r", "2026-03-01T01:00:00+00:00", "rejected"),
                               history_row("q", "2026-03-01T01:00:00+00:00", "cloud_rejected")}));
  EXPECT_EQ(redispatch(key("r", "2026-03-01T01:00:00+00:00")), json({{"error", "redispatch_not_applicable"}}));
  EXPECT_EQ(redispatch(key("q", "2026-03-01T01:00:00+00:00")), json({{"error", "redispatch_not_applicable"}}));
  EXPECT_EQ(redispatch(key("r", " 2026-03-01T01:00:00+00:00")), json({{"error", "history_row_not_found"}}))
      << "keys are used as written";
  EXPECT_FALSE(fs::exists(folder() / "varnello-csv"));
}

TEST_F(DimRedispatch, SendsTheRowToTheEnabledChannels) {
  write_file(history(), jsonl({history_row("m", "2026-03-01T01:00:00+00:00", "measured"),
                               history_row("q", "2026-03-01T02:00:00+00:00", "queued")}));
  // All channels off.
  start(station({}));
  EXPECT_EQ(redispatch(key("m", "2026-03-01T01:00:00+00:00")),
            json({{"results", {{"csv", "off"}, {"serial", "off"}, {"wedge", "off"}}}}));

  // A blank CSV folder means the default one; the file is named by the UTC date.
  config::DimDispatchSection csv;
  csv.csv_enabled = true;
  csv.csv_dir = "   ";
  start(station(csv));
  EXPECT_EQ(redispatch(key("m", "2026-03-01T01:00:00+00:00"))["results"]["csv"], "ok");
  const std::string csv_text = read_file(folder() / "varnello-csv" / "varnello-2026-03-01.csv");
  const auto header_end = csv_text.find('\n');
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_THAT(csv_text.substr(0, header_end), StartsWith("measured_at,"));
  EXPECT_THAT(csv_text.substr(header_end + 1), StartsWith("2026-03-01T01:00:00+00:00,"));
  EXPECT_THAT(csv_text.substr(header_end + 1), HasSubstr("DIM-7"));

  // A queued row goes out on a serial line, ended by CR LF.
  scale_test::PtyPair pty;
  config::DimDispatchSection serial;
  serial.serial_enabled = true;
  serial.serial_path = pty.near;
  serial.serial_template = "{CLIENT_REF};{L}x{W}x{H};{STATION}";
  start(station(serial));
  EXPECT_EQ(redispatch(key("q", "2026-03-01T02:00:00+00:00")),
            json({{"results", {{"csv", "off"}, {"serial", "ok"}, {"wedge", "off"}}}}));
  std::string line;
  ASSERT_TRUE(dispatch_test::wait_until([&] {
    line += pty.read(100ms);
    return line.ends_with("\n");
  }));
  EXPECT_EQ(line, "q;300x200x100;DIM-7\r\n");
  // Nothing was counted or logged again.
  EXPECT_FALSE(fs::exists(stats_file()));
  EXPECT_EQ(read_file(history()), jsonl({history_row("m", "2026-03-01T01:00:00+00:00", "measured"),
                                         history_row("q", "2026-03-01T02:00:00+00:00", "queued")}));
}

// ---- output settings ----

TEST_F(DimRecordsCommands, TheViewShowsTheUploadBaseAsConfigured) {
  struct Case {
    std::string name;
    std::optional<std::string> station_base;
    std::optional<std::string> cloud_base;
    json expected;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, nullptr},
      {"cloud only", std::nullopt, "https://cloud.example", "https://cloud.example"},
      {"blank station base", "   ", " https://cloud.example ", " https://cloud.example "},
      {"station base as stored", " https://station.example/ ", "https://cloud.example", " https://station.example/ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::HubConfig config;
    config.dimensioning.api_base = c.station_base;
    config.cloud.api_base = c.cloud_base;
    start(config);
    const json view = call("cmd_dimensioning_dispatch_config");
    EXPECT_EQ(view["api"]["api_base"], c.expected);
  }
  const json view = call("cmd_dimensioning_dispatch_config");
  std::vector<std::string> keys;
  for (const auto& [name, value] : view.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"api", "csv_columns_known", "dispatch"}));
  EXPECT_EQ(view["csv_columns_known"], json(dimensioning::known_csv_columns()));
  EXPECT_EQ(view["csv_columns_known"].size(), 14u);
  EXPECT_EQ(view["dispatch"]["csv_dir"], nullptr);
  EXPECT_EQ(view["dispatch"]["serial_path"], nullptr);
  for (const char* key : {"device_token_set", "queued_uploads", "dead_letter_uploads", "evidence_pending_uploads",
                          "last_upload_success_at", "last_flush_at"}) {
    EXPECT_TRUE(view["api"].contains(key)) << key;
  }
}

TEST_F(DimRecordsCommands, SetDispatchValidatesSavesAndAnswersTheView) {
  start();
  const auto saved_dispatch = [] {
    auto loaded = config::load_config(nullptr);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text);
    return loaded ? loaded->dimensioning.dispatch : config::DimDispatchSection{};
  };
  // Each validation code comes back as it is, and nothing changes.
  struct Case {
    json patch;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {{{"wedge_template", "  "}}, "dispatch_template_empty"},
      {{{"csv_columns", {"measured_at", "bogus"}}}, "dispatch_csv_unknown_column:bogus"},
      {{{"csv_columns", json::array()}}, "dispatch_csv_columns_empty"},
      {{{"serial_enabled", true}}, "dispatch_serial_path_required"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.patch.dump());
    EXPECT_EQ(with_params("cmd_dimensioning_set_dispatch", c.patch), json({{"error", c.error}}));
    EXPECT_FALSE(fs::exists(folder() / "config.toml"));
  }
  EXPECT_EQ(state_.hub->config.read_blocking()->dimensioning.dispatch, config::DimDispatchSection{});

  // Serial on with a path in one patch passes and is saved.
  const json view =
      with_params("cmd_dimensioning_set_dispatch",
                  {{"serial_enabled", true}, {"serial_path", "/dev/ttyS9"}, {"csv_columns", {"client_ref"}}});
  EXPECT_EQ(view["dispatch"]["serial_enabled"], true) << view;
  EXPECT_EQ(view["dispatch"]["serial_path"], "/dev/ttyS9");
  EXPECT_EQ(view, call("cmd_dimensioning_dispatch_config"));
  EXPECT_EQ(saved_dispatch().serial_path, "/dev/ttyS9");
  EXPECT_EQ(saved_dispatch().csv_columns, std::vector<std::string>{"client_ref"});

  // A patch that is no object saves the settings unchanged.
  fs::remove(folder() / "config.toml");
  EXPECT_EQ(with_params("cmd_dimensioning_set_dispatch", "text"), view);
  EXPECT_EQ(saved_dispatch().serial_path, "/dev/ttyS9");
  // … unless serial output is already on without a path.
  state_.hub->config.write_blocking()->dimensioning.dispatch.serial_path.reset();
  EXPECT_EQ(with_params("cmd_dimensioning_set_dispatch", 7), json({{"error", "dispatch_serial_path_required"}}));
}

TEST_F(DimRecordsCommands, AFailedSaveKeepsTheChangeInForce) {
  start();
  fs::create_directories(folder() / "config.toml" / "in-the-way");
  const json out = with_params("cmd_dimensioning_set_dispatch", {{"csv_enabled", true}});
  EXPECT_THAT(out.value("error", ""), StartsWith("保存输出配置失败：写入配置失败: ")) << out;
  EXPECT_EQ(call("cmd_dimensioning_dispatch_config")["dispatch"]["csv_enabled"], true);
}

TEST_F(DimRecordsCommands, AnUnknownChannelFailsBeforeAnyLock) {
  start();
  // The test holds the write lock: only a check that takes no lock can answer.
  auto held = state_.hub->config.write_blocking();
  for (const json& params : {json{{"channel", "CSV"}}, json{{"channel", " csv"}}, json{{"channel", "csv "}},
                             json::object(), json{{"channel", 1}}, json("csv"), json(7)}) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(with_params("cmd_dimensioning_dispatch_test", params), json({{"error", "dispatch_unknown_channel"}}));
  }
}

TEST_F(DimRecordsCommands, ChannelTestsSendTheSampleWithoutCountingOrLogging) {
  config::HubConfig config;
  config.dimensioning.station_code = "";
  start(config);  // every channel disabled

  // CSV: the default folder and today's UTC file are created, with the header and the sample.
  const json csv = with_params("cmd_dimensioning_dispatch_test", {{"channel", "csv"}});
  EXPECT_EQ(csv, json({{"channel", "csv"}, {"result", "ok"}}));
  const fs::path expected_folder = home_.path() / "expected";
  config::DimDispatchSection defaults;
  dimensioning::DispatchEnv env;
  env.clock = clock_;
  ASSERT_EQ(dimensioning::csv_dispatch_append(defaults, dimensioning::dispatch_test_sample(kSampleTime, std::string()),
                                              expected_folder, env),
            "ok");
  EXPECT_EQ(read_file(folder() / "varnello-csv" / "varnello-2026-03-01.csv"),
            read_file(expected_folder / "varnello-2026-03-01.csv"));
  EXPECT_THAT(read_file(folder() / "varnello-csv" / "varnello-2026-03-01.csv"), HasSubstr(kSampleTime));

  // Wedge, though disabled: the sample text on standard input, then Return.
  StubPath stubs;
  const fs::path typed = stubs.file("typed.txt");
  stubs.add("xdotool", "{ echo \"ARGS:$*\"; cat; echo; } >> '" + typed.string() + "'\n");
  EXPECT_EQ(with_params("cmd_dimensioning_dispatch_test", {{"channel", "wedge"}}),
            json({{"channel", "wedge"}, {"result", "ok"}}));
  const std::string text = dimensioning::render_dispatch_template(
      defaults.wedge_template, dimensioning::dispatch_test_sample(kSampleTime, std::string()));
  EXPECT_EQ(read_file(typed), "ARGS:type --file -\n" + text + "\nARGS:key Return\n\n");

  // Serial without a path reports it as its result.
  EXPECT_EQ(with_params("cmd_dimensioning_dispatch_test", {{"channel", "serial"}}),
            json({{"channel", "serial"}, {"result", "error: serial_path not configured"}}));

  EXPECT_FALSE(fs::exists(stats_file()));
  EXPECT_FALSE(fs::exists(history()));
}

// ---- channels that do not end ----

// A FIFO whose reader never reads, filled to the brim: a write to it cannot go out.
class FullFifo {
 public:
  explicit FullFifo(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    reader_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    UniqueFd filler(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(filler.get(), 0);
    const std::string chunk(4096, 'x');
    while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  UniqueFd reader_;
};

TEST_F(DimRecordsCommands, AChannelTestThatRunsLongLeavesOtherCommandsServed) {
  StubPath stubs;
  const fs::path log = stubs.file("calls.txt");
  const fs::path gate = stubs.file("gate");
  stubs.add("xdotool", "echo started >> '" + log.string() + "'\nwhile [ ! -e '" + gate.string() +
                           "' ]; do sleep 0.05; done\necho ended >> '" + log.string() + "'\n");
  DimRecordsDeps deps;
  deps.dispatch.wedge_limit = 300s;
  start({}, deps);

  ReplyBox test_box;
  ASSERT_TRUE(
      router_->route("cmd_dimensioning_dispatch_test", json{{"params", {{"channel", "wedge"}}}}, test_box.reply()));
  ASSERT_TRUE(dispatch_test::wait_until([&] { return fs::exists(log) && read_file(log) == "started\n"; }));
  // The one runtime thread is free while the stub runs.
  EXPECT_TRUE(call("cmd_dimensioning_dispatch_config").contains("dispatch"));
  EXPECT_EQ(read_file(log), "started\n");
  EXPECT_FALSE(test_box.answered());

  write_file(gate, "");
  EXPECT_EQ(test_box.wait_json(), json({{"channel", "wedge"}, {"result", "ok"}}));
}

TEST_F(DimRecordsCommands, ChannelsPastTheirLimitAnswerWithTheTimeOutTexts) {
  StubPath stubs;
  const fs::path pids = stubs.file("pids.txt");
  stubs.add("xdotool", "echo $$ >> '" + pids.string() + "'\nexec /bin/sleep 600\n");
  FullFifo fifo(home_.path() / "port.fifo");
  write_file(history(), jsonl({history_row("q", "2026-03-01T02:00:00+00:00", "queued")}));
  config::HubConfig config;
  config.dimensioning.dispatch.serial_enabled = true;
  config.dimensioning.dispatch.serial_path = fifo.path().string();
  config.dimensioning.dispatch.wedge_enabled = true;
  DimRecordsDeps deps;
  deps.dispatch.wedge_limit = 1s;
  deps.dispatch.serial_limit = 1s;
  start(config, deps);

  EXPECT_EQ(with_params("cmd_dimensioning_dispatch_test", {{"channel", "serial"}}),
            json({{"channel", "serial"}, {"result", "error: serial write timed out"}}));
  EXPECT_EQ(with_params("cmd_dimensioning_dispatch_test", {{"channel", "wedge"}}),
            json({{"channel", "wedge"}, {"result", "error: xdotool timed out"}}));
  EXPECT_EQ(
      with_params("cmd_dimensioning_redispatch", {{"client_ref", "q"}, {"at", "2026-03-01T02:00:00+00:00"}}),
      json({{"results",
             {{"csv", "off"}, {"serial", "error: serial write timed out"}, {"wedge", "error: xdotool timed out"}}}}));

  // Both stubs were killed and reaped: not even a zombie is left under their pids.
  std::vector<pid_t> started;
  std::istringstream lines(read_file(pids));
  for (std::string line; std::getline(lines, line);) started.push_back(std::stoi(line));
  ASSERT_EQ(started.size(), 2u);
  for (const pid_t pid : started) {
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
}

}  // namespace
}  // namespace corvane::app
