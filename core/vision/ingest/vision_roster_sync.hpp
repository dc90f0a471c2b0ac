#pragma once
// The vision camera roster sync, the entry of the vision ingest. One pass fetches the hub's
// `vision_cameras` rows, aligns each row's `credential_set` with what the local vault really holds
// (the cloud only ever learns that boolean, never a login), publishes the `vision` settings, the
// stored logins and a clock reporter to the ring state, keeps exactly one ingest supervisor per
// wanted camera (a changed camera gets a fresh one, a departed or ended one is stopped), and hands
// the rows to the rest of the vision cloud sync.
//
// Threading: a pass runs on the cloud sync runtime; passes never overlap. Supervisors are spawned
// on the pass's executor. The configuration, the ring settings, the registry and the reporter slot
// are taken one at a time, each released before the next and never across a request; the
// reconcile waits for nothing while it holds the registry.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/left_out_rows.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/hub/hub_state.hpp"
#include "core/vision/ingest/vision_camera_row.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_ingest_timing.hpp"

namespace corvane::vision {

inline constexpr std::string_view kAnalysisInputNote = "分析输入由检测运行时消费（子码流抽帧检测，D107 检测批）";

// The rest of the vision cloud sync, awaited at the end of every pass that fetched the roster with
// the hub state, the pass's client, its context, the answer as it came and `vision.enabled`.
using VisionSyncPass =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<hub::HubState> state, cloud::RestClient client,
                                               cloud::CloudContext context, nlohmann::json answer, bool enabled)>;

struct RosterSyncOptions {
  VisionSyncPass pass;                                      // empty: nothing follows the reconcile
  IngestTiming ingest_timing;                               // handed to every supervisor the pass starts
  std::shared_ptr<const Clock> clock = system_clock_ptr();  // the supervisors' clock and the write stamps
  // The rows too long to keep that the passes have told, shared by the passes of one task.
  std::shared_ptr<cloud::LeftOutReports> left_out = std::make_shared<cloud::LeftOutReports>();
};

// A wanted camera: the source record its supervisor runs with and that record's fingerprint.
struct DesiredSource {
  capture::VisionSourceEntry entry;
  std::string fingerprint;
};
using DesiredSources = std::unordered_map<std::string, DesiredSource>;
using SupervisorTable = std::unordered_map<std::string, IngestSupervisorHandle>;

// The source record of a row: a blank access method becomes "generic_onvif_rtsp", a missing
// `source_ref` the empty text.
capture::VisionSourceEntry vision_source_from_row(const VisionCameraRow& row,
                                                  std::optional<capture::RtspCredentials> credentials);

// 16 lower-case hex digits over every field of the record, a salted hash of its login and the ring
// settings; the ring root counts by its components, so "a/./b", "a//b" and "a/b" agree. Only ever
// compared within the process: never sent or logged.
std::string vision_source_fingerprint(const capture::VisionSourceEntry& entry, const RingSettings& settings);

// Who consumes a camera's ring, as its status shows it.
std::string analysis_input_note(const VisionRingState& state);

// In table order: every id when nothing is wanted, else the ids not wanted or wanted with another
// fingerprint.
std::vector<std::string> select_supervisors_to_stop(const SupervisorTable& supervisors, const DesiredSources& desired);
// In table order: the ids still wanted whose task has ended.
std::vector<std::string> select_finished_supervisors(const SupervisorTable& supervisors, const DesiredSources& desired);

// One pass with the context's hub row; every failure is logged and ends or skips part of the pass.
boost::asio::awaitable<void> sync_vision_roster(std::shared_ptr<hub::HubState> state, cloud::CloudContext context,
                                                RosterSyncOptions options = {});

}  // namespace corvane::vision
