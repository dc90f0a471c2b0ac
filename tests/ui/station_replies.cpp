// Records the station commands' replies as the program gives them, for the page tests: a private
// configuration folder with a station set up and a little history, the real command router, and
// one JSON file in the output folder, {command: reply}, where a reply is the parsed answer, or null
// when the router has no body for that command yet.
//
// usage: station_replies <output folder>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "app/feature_wiring.hpp"
#include "core/base/clock.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/measure_subject.hpp"
#include "core/dimensioning/station_history.hpp"
#include "core/ws/hub_parts.hpp"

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
                    {{"length_mm", 400}, {"width_mm", 300}, {"height_mm", 250}, {"dim_volume_cm3", 30000},
                     {"true_volume_cm3", 28000}, {"confidence", 0.93}}},
                   {"client_ref", "c-1"}};
  dimensioning::append_measurement_history(
      measured, dimensioning::MeasureSubject{"carton", "SO-9", "CTN-1", 1200}, clock);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: station_replies <output folder>\n");
    return 2;
  }
  try {
    PrivateFolder appdata;
    ::setenv("APPDATA", appdata.path.c_str(), 1);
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
      replies["cmd_dimensioning_history_page"] = record(
          router, "cmd_dimensioning_history_page", json{{"params", {{"page", 1}, {"page_size", 20}}}});
    }

    const fs::path out = argv[1];
    fs::create_directories(out);
    std::ofstream file(out / "station-replies.json", std::ios::trunc);
    file << replies.dump(2) << '\n';
    if (!file.flush()) throw std::runtime_error("cannot write " + (out / "station-replies.json").string());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "station_replies: %s\n", e.what());
    return 1;
  }
}
