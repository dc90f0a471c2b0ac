// The in-process rows against the fake cloud: 23 and 24.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/inproc/harness.hpp"
#include "core/records/detect_outbox.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/vision/workers/vision_detect_runtime.hpp"
#ifdef CORVANE_BENCH_FAKE_CLOUD
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/vision/cloud_sync/event_upload.hpp"
#include "core/vision/cloud_sync/vision_sync.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"
#endif

namespace corvane::bench::inproc {

#ifdef CORVANE_BENCH_FAKE_CLOUD
// ---- rows 23 and 24: the vision sync pass and the event upload against the fake cloud ----

// The fake cloud as the tests start it, with a private configuration folder and pack folder.
struct CloudBench {
  // Declared first because members are built in order and destroyed in reverse: the environment
  // values below are paths inside this folder, and it outlives everything that uses them.
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv appdata{"APPDATA", (dir / "appdata").c_str()};
  // Both spellings are set because HTTP clients differ in which one they read; a proxy configured
  // on the machine would otherwise sit in the path being timed.
  corvane::testing::ScopedEnv no_proxy{"no_proxy", "*"};
  corvane::testing::ScopedEnv no_proxy_upper{"NO_PROXY", "*"};
  corvane::testing::ScopedEnv pack_dir{"VISION_PACK_DIR", (dir / "packs").c_str()};
  corvane::testing::FakeCloud cloud;
  // Declared last, so it is destroyed before the cloud and the folder. Members of a derived State
  // go even earlier, so what they hold is released while the runtime still exists.
  corvane::runtime::TaskRuntime runtime{1, "bench-cloud"};

  corvane::cloud::RestClient client() const {
    return corvane::cloud::new_rest_client(cloud.base_url(), cloud.anon_key(), "org-bench");
  }
};

// The unnamed argument leaves the size unchanged: a short run also syncs 1000 cameras, and the
// totals in check rely on that.
Paths vision_sync_rows(bool) {
  namespace cloud = corvane::cloud;
  constexpr int kCameras = 1000;
  constexpr int kWarehouses = 100;
  struct State : CloudBench {
    std::shared_ptr<corvane::hub::HubState> hub;
    cloud::CloudContext identity;
    json rows = json::array();
    std::vector<std::string> queries_settings;
    std::vector<std::string> queries_coverage;
    // The hub path writes planned and bound, the floor writes floor_rows, and check reads all
    // three, so it holds only after both paths have run.
    std::size_t planned = 0;
    std::size_t bound = 0;
    std::size_t floor_rows = 0;
  };
  // Each closure in the returned Paths holds a copy of this pointer, which keeps the cloud,
  // runtime and environment settings alive after this function returns.
  auto state = std::make_shared<State>();
  json settings = json::array();
  for (int w = 0; w < kWarehouses; ++w) {
    settings.push_back(
        {{"warehouse_id", fmt::format("w-{:03}", w)},
         {"organization_id", "org-bench"},
         {"timezone", "Asia/Shanghai"},
         {"closed_windows", json::parse(R"([{"days": [0, 6], "start": "20:00", "end": "06:00"}])")},
         {"exemptions", json::parse(R"([{"from": "2025-02-01 00:00:00", "to": "2025-02-03 00:00:00"}])")}});
  }
  state->cloud.insert_rows("vision_warehouse_settings", settings);
  json coverage = json::array();
  for (int i = 0; i < kCameras; ++i) {
    // Padding to twelve digits gives every id the shape of a UUID: camera 7 ends in 000000000007.
    const std::string id = fmt::format("0a5e1c2e-0000-4000-8000-{:012}", i);
    // These rows are handed straight to the sync pass and never inserted into the cloud. With i %
    // 100, cameras 5, 105, 205 and so on share warehouse w-005, ten cameras to each warehouse.
    state->rows.push_back(
        {{"id", id},
         {"name", fmt::format("Camera {}", i)},
         {"status", "active"},
         {"warehouse_id", fmt::format("w-{:03}", i % kWarehouses)},
         {"station_id", fmt::format("st-{}", i)},
         {"nvr_host", "192.0.2.10"},
         {"detect_config", {{"detectors", {"intrusion", "camera_offline"}}, {"sensitivity", i % 5}}}});
    // One coverage row per camera. Its kind, zone, is what the hub path counts as bound, so
    // dropping or doubling rows here breaks the totals in check.
    coverage.push_back({{"organization_id", "org-bench"},
                        {"camera_id", id},
                        {"target_kind", "zone"},
                        {"target_ref", fmt::format("z-{}", i)},
                        {"role", "primary"}});
  }
  state->cloud.insert_rows("vision_coverage", coverage);
  state->hub = corvane::ws::create_hub_state(corvane::config::HubConfig{});
  state->identity.url = state->cloud.base_url();
  state->identity.anon_key = state->cloud.anon_key();
  state->identity.org_id = "org-bench";
  state->identity.hub_row_id = "hub-bench";

  // The floor's queries, built as a plain client would.
  const auto chunks = [](const std::vector<std::string>& ids, const char* column, const char* tail) {
    std::vector<std::string> out;
    // Splits the ids into queries of at most 100, the last one cut short by std::min. The 100
    // warehouses fit in one query and the 1000 cameras take ten.
    for (std::size_t at = 0; at < ids.size(); at += 100) {
      std::string list;
      for (std::size_t k = at; k < std::min(ids.size(), at + 100); ++k) {
        if (!list.empty()) list += ',';
        // Each id is quoted as a list item, since a bare comma or parenthesis in a value would end
        // the item early in PostgREST's in.(...) syntax.
        list += cloud::postgrest_quoted_item(ids[k]);
      }
      out.push_back(fmt::format("?organization_id=eq.org-bench&{}=in.({}){}", column, list, tail));
    }
    return out;
  };
  std::vector<std::string> warehouses, cameras;
  for (int w = 0; w < kWarehouses; ++w) warehouses.push_back(fmt::format("w-{:03}", w));
  for (const json& row : state->rows) cameras.push_back(row.at("id").get<std::string>());
  state->queries_settings =
      chunks(warehouses, "warehouse_id", "&select=warehouse_id,timezone,closed_windows,exemptions,updated_at");
  // The limit applies per query. A query names at most 100 cameras with one coverage row each, so
  // it never truncates a reply here.
  state->queries_coverage =
      chunks(cameras, "camera_id", "&effective_to=is.null&select=camera_id,target_kind,target_ref,role&limit=1000");

  Paths paths;
  paths.hub = [state] {
    vision::VisionSyncPassOptions options;
    // Receives the finished plans and only records their counts, which are assigned rather than
    // added, so a repeated sample needs no reset.
    options.apply = [state](std::vector<vision::CameraDetectConfig> plans) -> boost::asio::awaitable<void> {
      state->planned = plans.size();
      state->bound = static_cast<std::size_t>(
          std::count_if(plans.begin(), plans.end(), [](const auto& p) { return p.target_kind == "zone"; }));
      // Feeds part of the result into the sink, so the plans count as used.
      g_sink = g_sink + plans.front().config_fingerprint.size();
      co_return;
    };
    state->runtime.block_on(
        vision::vision_sync_pass(state->hub, state->client(), state->identity, state->rows, true, std::move(options)));
  };
  paths.floor = [state] {
    const cloud::RestClient client = state->client();
    // The floor adds up rows query by query, so a second sample would end at 2200 instead of 1100
    // without this reset.
    state->floor_rows = 0;
    const auto fetch = [&](const char* table, const std::vector<std::string>& queries) {
      for (const std::string& query : queries) {
        // The requests run one after another, eleven in a sample: one for the settings and ten for
        // the coverage.
        auto reply = state->runtime.block_on(cloud::postgrest_request(client, "GET", table, query, std::nullopt));
        expect(reply && reply->is_array(), std::string("the floor's lookup of ") + table);
        state->floor_rows += reply->size();
      }
    };
    fetch("vision_warehouse_settings", state->queries_settings);
    fetch("vision_coverage", state->queries_coverage);
  };
  paths.check = [state] {
    expect(state->planned == kCameras, "a plan per camera");
    expect(state->bound == kCameras, "every camera bound by its coverage row");
    expect(state->floor_rows == kWarehouses + kCameras, "the floor reads every settings and coverage row");
  };
  return paths;
}

Paths event_upload_rows(bool short_run) {
  namespace cloud = corvane::cloud;
  namespace records = corvane::records;
  struct State : CloudBench {
    std::unique_ptr<records::DetectOutbox> outbox;
    std::size_t events = 0;
    std::string keyframe;
    std::vector<json> payloads;
  };
  auto state = std::make_shared<State>();
  // The event count also sets the number of rows that check expects.
  state->events = short_run ? 20 : 200;
  state->outbox = std::make_unique<records::DetectOutbox>(state->dir / "vision-detect");
  std::uint32_t seed = 7;
  // Fills 50 KiB with a generator started from a fixed seed, so every run uploads the same bytes.
  // The unsigned arithmetic wraps by definition, and the top byte is taken because the low bits of
  // such a generator repeat quickly.
  state->keyframe.resize(50 * 1024);
  for (char& c : state->keyframe) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  for (std::size_t i = 0; i < state->events; ++i) {
    state->payloads.push_back({{"organization_id", "org-bench"},
                               {"event_id", fmt::format("evt-{:04}", i)},
                               {"event_type", "intrusion"},
                               {"severity", "P2"},
                               {"camera_id", "cam-1"},
                               {"detail", {{"zone", "z-1"}, {"score", 0.75}}}});
  }

  Paths paths;
  // Refills the outbox with the same events and ids, since the hub path empties it; a sample taken
  // without this would have nothing to upload.
  paths.prepare = [state] {
    for (const json& payload : state->payloads) {
      const auto queued =
          state->runtime.block_on(records::append_event_outbox(*state->outbox, payload, state->keyframe, {}));
      expect(static_cast<bool>(queued), "an event queued");
    }
  };
  paths.hub = [state] {
    state->runtime.block_on(vision::upload_vision_events(*state->outbox, state->client(), "org-bench"));
  };
  // The delivered keyframes are deleted after the pass; not during the floor's sample.
  paths.settle = [state] { state->outbox->wait_for_keyframe_cleanup(); };
  paths.floor = [state] {
    const cloud::RestClient client = state->client();
    // Two requests per event, image first, so a row never refers to a keyframe that is not stored
    // yet. The image comes from memory, without the outbox's files.
    for (const json& payload : state->payloads) {
      const std::string event_id = payload.at("event_id").get<std::string>();
      const auto stored = state->runtime.block_on(cloud::storage_upload(
          client, fmt::format("vision/org-bench/{}/keyframe.jpg", event_id), "image/jpeg", state->keyframe));
      expect(static_cast<bool>(stored), "the floor's keyframe upload");
      // Works on a copy: the payloads are queued again by prepare and must stay without
      // keyframe_ref.
      json row = payload;
      row["keyframe_ref"] = fmt::format("vision/org-bench/{}/keyframe.jpg", event_id);
      // The upsert names organization and event id as its conflict key, so repeated samples land
      // on the same rows instead of adding new ones.
      const auto sent = state->runtime.block_on(
          cloud::postgrest_upsert(client, "vision_events", "organization_id,event_id", std::move(row)));
      expect(static_cast<bool>(sent), "the floor's row upsert");
    }
  };
  paths.check = [state] {
    expect(state->runtime.block_on(records::detection_outbox_pending(*state->outbox)).empty(), "every event delivered");
    // Holds after any number of samples only because repeats merge: 200 events sent twice must
    // still be 200 rows.
    expect(state->cloud.rows("vision_events").size() == state->events, "one row per event");
    // Waits here too, because counting files while deletions are still running could find images
    // that are about to go.
    state->outbox->wait_for_keyframe_cleanup();
    std::size_t images = 0;
    for (const auto& file : std::filesystem::directory_iterator(state->outbox->folder())) {
      images += file.path().filename().string().starts_with("kf-") ? 1 : 0;
    }
    expect(images == 0, "every delivered keyframe deleted");
  };
  return paths;
}
#endif

}  // namespace corvane::bench::inproc
