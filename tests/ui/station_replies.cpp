// Records the station commands' replies as the program gives them, for the page tests: a private
// configuration folder with a station set up and a little history, the real command router, and
// one JSON file in the output folder, {command: reply}, where a reply is the parsed answer, or null
// when the router has no body for that command yet.
//
// The camera card's and edge block's replies go to a second file, camera-replies.json: a pack
// camera configured with a login, a stand-in ffmpeg listing a screen source and a USB camera over a
// fixture sysfs, a recorder runtime with a cloud camera, and host facts from a fixture root.
//
// The update card's records go to update-replies.json: the status with every optional part present,
// the settings, the rollback facts and a check result, each written by the program's own record
// writer (the commands answer with exactly these texts).
//
// A fresh station's replies to the status view's commands go to fresh-replies.json.
//
// The output channels' test answers, from the real drivers over a few broken set-ups, go to
// channel-test-replies.json.
//
// The status of stations with a problem the home panel reports, in status-problem-replies.json: a
// queue that ran past its cap, and settings the program refuses.
//
// usage: station_replies <output folder>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/commands/camera_host.hpp"
#include "app/commands/selfcheck_commands.hpp"
#include "app/feature_wiring.hpp"
#include "app/updater/update_records.hpp"
#include "app/updater/updater_shared.hpp"
#include "core/base/clock.hpp"
#include "core/config/camera_secrets.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/history/station_history.hpp"
#include "core/dimensioning/rules/measure_subject.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/v4l2.hpp"
#include "core/records/dim_queue.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/fake_v4l2_sysfs.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace corvane;

// Removes the private folder however the program ends its work.
struct PrivateFolder {
  fs::path path;
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "station-replies-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

config::HubConfig station_config() {
  config::HubConfig config;
  config.hub.display_name = "Desk 3";
  config.cloud.org_name = "Org A";
  config.dimensioning.enabled = true;
  config.dimensioning.station_code = "ST-01";
  config.dimensioning.scene_type = "dock";
  return config;
}

// Two history rows and one calibration log row, written by the program's own appenders.
void write_history(const Clock& clock) {
  json measured = {{"measured", true},
                   {"record",
                    {{"length_mm", 400},
                     {"width_mm", 300},
                     {"height_mm", 250},
                     {"dim_volume_cm3", 30000},
                     {"true_volume_cm3", 28000},
                     {"confidence", 0.93}}},
                   {"client_ref", "c-1"}};
  dimensioning::append_measurement_history(measured, dimensioning::MeasureSubject{"carton", "SO-9", "CTN-1", 1200},
                                           clock);
  json rejected = {{"measured", false}, {"reject_reason", "low_confidence"}};
  dimensioning::append_measurement_history(rejected, dimensioning::MeasureSubject{"item", {}, {}, {}}, clock);
  dimensioning::append_calibration_log(
      json{{"at", "2025-03-01T07:00:00+00:00"}, {"route", "single"}, {"max_err_after_mm", 1.2}});
}

// The parsed answer; the rejection text as {"error": text}; null when nothing is bound to the name.
json record(app::CommandRouter& router, const std::string& command, json args) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  if (!router.route(command, std::move(args), [answer](Result<std::string> a) { answer->set_value(std::move(a)); })) {
    return nullptr;
  }
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error(command + ": no answer within 60 s");
  }
  auto got = future.get();
  if (!got) return json{{"error", got.error().text}};
  return json::parse(*got);
}

// Variables set for the rest of the run. Through ScopedEnv, never a plain setenv: the hub's threads
// (the log writer among them) read the environment meanwhile.
class Environment {
 public:
  void set(const char* name, const char* value) {
    settings_.push_back(std::make_unique<corvane::testing::ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<corvane::testing::ScopedEnv>> settings_;
};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::trunc);
  file << text;
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The camera card's state and the host figures, each from the real command over fixtures.
json camera_replies(const fs::path& folder, Environment& environment) {
  fs::create_directories(folder / "bin");
  corvane::testing::FakeFfmpeg ffmpeg(folder / "bin" / "ffmpeg");
  environment.set(env::kFfmpegOverrideVariable, ffmpeg.path().c_str());
  ffmpeg.set_output(
      "Auto-detected sources for video4linux2,v4l2:\n"
      "  /dev/video0 [Capture screen 0] (video)\n"
      "  /dev/video1 [Desk Cam] (video)\n");
  corvane::testing::FakeV4l2Sysfs sysfs(folder / "sys");
  sysfs.add_usb_node("video1", "pci0000:00/0000:00:14.0/usb1/1-1.2", 0, "046d", "0825", "ab-cd-12");

  const fs::path host_root = folder / "host";
  write_text(host_root / "proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\n");
  write_text(host_root / "proc/meminfo", "MemTotal:       16000000 kB\nMemAvailable:    4000000 kB\n");
  write_text(host_root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  environment.set("COMPUTERNAME", "desk-3");

  config::HubConfig config;
  config.lumetra.source_type = "uvc";
  config.lumetra.device = "/dev/video1";
  config.lumetra.camera_id = "cam-1";
  config.lumetra.segments_dir = (folder / "recordings").string();
  config::set_rtsp_secret(config, "cam-1", "admin", "fixture-password");

  app::ManagedState state;
  state.hub = ws::create_hub_state(config);
  auto runtime = lumetra::LumetraRuntime::create(std::make_shared<TestClock>());
  corvane::testing::run_coro(runtime->set_cloud_camera(lumetra::CloudCamera{"Pack 7", "uvc", "st-1", "Desk 3", 1}));
  corvane::testing::run_coro(runtime->set_camera_access(lumetra::CameraAccess::kGranted));
  corvane::testing::run_coro(runtime->set_cloud_recording_switch(true));
  corvane::testing::run_coro(runtime->set_status_snapshot(lumetra::StatusSnapshot{std::nullopt, 2}));
  state.hub->lumetra_runtime.set(runtime);

  app::LumetraCommandDeps deps;
  deps.listing.devices.sysfs_root = sysfs.root();
  deps.listing.modes.query = [](const std::string&) -> Result<std::vector<platform::V4l2Format>> {
    platform::V4l2FrameSize size;
    size.width = 640;
    size.height = 480;
    size.intervals = {{1, 30}};
    return std::vector<platform::V4l2Format>{platform::V4l2Format{platform::make_fourcc('Y', 'U', 'Y', 'V'), {size}}};
  };
  deps.host_facts.root = host_root;
  deps.host_facts.uname = env::UnameFacts{"6.1.0-18-amd64", "x86_64"};
  deps.host_facts.cpu_sample_gap = std::chrono::milliseconds(0);

  json replies = json::object();
  app::CommandRouter router(state);
  app::bind_lumetra_commands(router, std::move(deps));
  replies["cmd_get_lumetra_state"] = record(router, "cmd_get_lumetra_state", json::object());
  replies["cmd_get_host_info"] = record(router, "cmd_get_host_info", json::object());
  return replies;
}

// Every optional part of the status set, so that each key the page reads is written.
json update_replies() {
  app::UpdateProgress progress;
  progress.version = "0.3.0";
  progress.phase = std::string(app::kPhasePostponed);
  progress.downloaded_bytes = 3 * 1048576;
  progress.total_bytes = 10 * 1048576;
  progress.postpone_reason = std::string(app::kPostponeAwaitingConfirm);
  progress.resume_at = 1772442000;

  app::UpdateCheckResult offer{true, "0.2.33", "0.3.0", "修复了标签打印", "2026-03-01 8:00:00.0 +00:00:00"};

  app::UpdateStatus status;
  status.current_version = "0.2.33";
  status.pending_install = progress;
  status.available_update = offer;
  status.rollback = app::RollbackInfo{true, "0.2.30", std::nullopt};
  status.dismissed_version = "0.2.40";
  status.print_busy = true;
  status.pending_health = app::PendingHealth{"0.2.33", "0.2.30", 2, true, false, true};
  status.auto_updated_to = "0.2.33";
  status.auto_updated_notes = "打印更快了";
  status.auto_updated_origin = "tenant";
  status.remote_upgrade =
      app::RemoteUpgradeSnapshot{"cmd-7", "upgrade", "0.3.0", "tenant", "downloading", std::nullopt};
  status.last_install_failure =
      app::LastInstallFailure{"0.2.40", "install_failed", "dpkg 退出码 1", "2026-03-01 10:00:00"};

  json replies = json::object();
  replies["cmd_get_update_status"] = json::parse(app::update_status_json(status));
  replies["cmd_get_update_settings"] = json::parse(app::update_settings_json_for_tests(app::UpdateSettings{}));
  replies["cmd_get_rollback_info"] = json::parse(app::rollback_info_json(status.rollback));
  replies["cmd_check_update"] = json::parse(app::update_check_result_json(offer));
  return replies;
}

// A fresh station as a new user finds it: the default configuration in a folder of its own, not
// paired, nothing bound, no camera, printer or scale, this build's updater (no update key here),
// offline. The self-check really runs (the system's ffmpeg included); a failed command is recorded
// as {"error": text}.
json fresh_replies(const fs::path& folder, Environment& environment) {
  fs::create_directories(folder / "QuilloryHub");
  environment.set("APPDATA", folder.c_str());
  environment.set(env::kFfmpegOverrideVariable, nullptr);
  app::ManagedState state;
  state.hub = ws::create_hub_state(config::HubConfig{});
  state.updater = std::make_shared<app::UpdaterShared>(nullptr, state.hub, "Quillory Corvane", system_clock_ptr());
  app::CommandRouter router(state);
  app::wire_features(router);
  // The program's own checks, with room for a loaded test machine: the recording is of what a fresh
  // station finds, never of how long a busy machine takes to start ffmpeg.
  app::bind_selfcheck_commands(router, [](const hub::HubState& hub) {
    selfcheck::SelfCheckTable table = app::hub_selfcheck_table(hub);
    table.limits.gathering = std::chrono::minutes(4);
    table.limits.per_check = std::chrono::minutes(2);
    table.limits.whole_run = std::chrono::minutes(4);
    return table;
  });
  json replies = json::object();
  for (const char* command :
       {"cmd_get_pairing_code", "cmd_get_hub_info", "cmd_get_ws_status", "cmd_list_configured_printers",
        "cmd_list_configured_scales", "cmd_get_setup_done", "cmd_get_identity_view", "cmd_get_bindings_view",
        "cmd_get_lumetra_state", "cmd_get_diag_bundle_pending", "cmd_run_selfcheck", "cmd_check_update",
        "cmd_get_update_status", "cmd_get_update_settings", "cmd_get_rollback_info"}) {
    replies[command] = record(router, command, json::object());
  }
  return replies;
}

// The channel test's answers from the real drivers, each set up the way a desk gets it wrong (or
// right): a CSV row with a column the program does not know, a CSV folder under a plain file, a
// serial path nobody reads, a serial device that is not there, and a keyboard wedge without
// xdotool on PATH. {name: reply}.
json channel_test_replies(const fs::path& folder) {
  fs::create_directories(folder / "no-programs");
  write_text(folder / "plain", "x");
  const fs::path fifo = folder / "serial.fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo.string());
  Environment environment;
  environment.set("PATH", (folder / "no-programs").c_str());

  struct Case {
    const char* name;
    const char* channel;
    std::optional<std::string> csv_dir;
    std::optional<std::string> serial_path;
    std::vector<std::string> csv_columns = config::default_csv_columns();
  };
  const Case cases[] = {
      {"csv_written", "csv", (folder / "csv").string(), {}},
      {"csv_unknown_column", "csv", (folder / "csv").string(), {}, {"subject_ref", "box_colour", "shelf"}},
      {"csv_folder_under_file", "csv", (folder / "plain" / "csv").string(), {}},
      {"serial_nobody_reads", "serial", {}, fifo.string()},
      {"serial_missing", "serial", {}, (folder / "ttyUSB7").string()},
      {"wedge_no_xdotool", "wedge", {}, {}},
  };
  json replies = json::object();
  for (const auto& c : cases) {
    config::HubConfig config = station_config();
    config.dimensioning.dispatch.csv_dir = c.csv_dir;
    config.dimensioning.dispatch.csv_columns = c.csv_columns;
    config.dimensioning.dispatch.serial_path = c.serial_path;
    app::ManagedState state;
    state.hub = ws::create_hub_state(config);
    app::CommandRouter router(state);
    app::wire_features(router);
    replies[c.name] = record(router, "cmd_dimensioning_dispatch_test", json{{"params", {{"channel", c.channel}}}});
  }
  return replies;
}

// The status command's answer for a station whose upload queue ran past its cap, so that the
// oldest measurement became a dead letter, and for two set-ups the program refuses: a pallet
// without a size and an adapter of the high-precision camera it does not know. {name: reply}.
json status_problem_replies(const fs::path& folder) {
  fs::create_directories(folder / "QuilloryHub");
  Environment environment;
  environment.set("APPDATA", folder.c_str());
  const auto queue = records::dim::dimensioning_queue_path();
  if (!queue) throw std::runtime_error(queue.error().text);
  std::vector<records::dim::QueueEntry> entries(records::dim::kQueueCap);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].client_ref = "q-" + std::to_string(i);
    entries[i].payload = json{{"client_ref", entries[i].client_ref}};
    entries[i].queued_at = "2025-03-01T07:00:00+00:00";
  }
  if (!records::dim::rewrite_queue_file_for_tests(*queue, entries)) throw std::runtime_error("cannot fill the queue");
  records::dim::QueueEntry newest = entries.back();
  newest.client_ref = "q-new";
  if (!records::dim::enqueue_measurement(*queue, newest)) throw std::runtime_error("cannot add to the queue");

  config::HubConfig full = station_config();
  config::HubConfig no_pallet = station_config();
  no_pallet.dimensioning.pallet_width_mm = 0;
  config::HubConfig unknown_adapter = station_config();
  unknown_adapter.dimensioning.camera_mode = "hiprec";
  unknown_adapter.dimensioning.hiprec.adapter = "kinect";
  json replies = json::object();
  for (const auto& [name, config] : {std::pair{"queue_full", &full}, std::pair{"no_pallet_size", &no_pallet},
                                     std::pair{"unknown_hiprec_adapter", &unknown_adapter}}) {
    app::ManagedState state;
    state.hub = ws::create_hub_state(*config);
    app::CommandRouter router(state);
    app::wire_features(router);
    replies[name] = record(router, "cmd_dimensioning_status", json::object());
  }
  return replies;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: station_replies <output folder>\n");
    return 2;
  }
  try {
    PrivateFolder appdata;
    Environment environment;
    environment.set("APPDATA", appdata.path.c_str());
    fs::create_directories(appdata.path / "QuilloryHub");

    // Today's rows, so that the settings command's retention sweep keeps them.
    write_history(system_clock());

    app::ManagedState state;
    state.hub = ws::create_hub_state(station_config());
    json replies = json::object();
    {
      app::CommandRouter router(state);
      app::wire_features(router);
      replies["cmd_dimensioning_status"] = record(router, "cmd_dimensioning_status", json::object());
      replies["cmd_station_settings"] = record(router, "cmd_station_settings", json::object());
      replies["cmd_dimensioning_dispatch_config"] = record(router, "cmd_dimensioning_dispatch_config", json::object());
      replies["cmd_dimensioning_history_page"] =
          record(router, "cmd_dimensioning_history_page", json{{"params", {{"page", 1}, {"page_size", 20}}}});
    }

    const fs::path out = argv[1];
    fs::create_directories(out);
    write_text(out / "station-replies.json", replies.dump(2) + "\n");
    write_text(out / "camera-replies.json", camera_replies(appdata.path / "camera", environment).dump(2) + "\n");
    write_text(out / "update-replies.json", update_replies().dump(2) + "\n");
    write_text(out / "fresh-replies.json", fresh_replies(appdata.path / "fresh", environment).dump(2) + "\n");
    write_text(out / "channel-test-replies.json", channel_test_replies(appdata.path / "channels").dump(2) + "\n");
    write_text(out / "status-problem-replies.json", status_problem_replies(appdata.path / "problems").dump(2) + "\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "station_replies: %s\n", e.what());
    return 1;
  }
}
