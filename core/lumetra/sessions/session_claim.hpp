#pragma once
// The cloud's viewing and download sessions on this hub: the reaper that closes fetch requests this
// hub no longer serves, the claim step that asks the hub API for new sessions and hands them to
// their runners (stream sessions start at once while fewer than 6 run, downloads always queue for
// the single download worker), and the retrieval tick that runs the camera status rows, the reaper
// and the claim while the full cloud tick does not.
//
// Overlapping claim steps (a retrieval tick beside a cloud tick) stay consistent through the
// session registry: a known id is dropped, an id is marked running once, one caller starts the
// download worker. The running limit is read and acted on in two registry calls, so overlapping
// steps may briefly pass it.
//
// Threading: runs inside its tick task; no registry lock is held across a network call. Sessions
// and the worker start as detached tasks. The camera-count memory sits behind a plain mutex held
// only to compare and replace.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/lumetra/sessions/download_worker.hpp"
#include "core/lumetra/status_rows/camera_status_rows.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

inline constexpr std::string_view kFetchRequestsTable = "pack_video_fetch_requests";
inline constexpr std::string_view kSessionClaimPath = "/api/wms/lumetra/sessions/claim";

using StreamSessionSpawner =
    std::function<void(const boost::asio::any_io_executor&, HubApiTarget, std::shared_ptr<LumetraRuntime>,
                       std::filesystem::path, std::uint32_t, ClaimedSession)>;
using DownloadWorkerStarter = std::function<void(const boost::asio::any_io_executor&, DownloadWorkerInputs)>;

// Where and how claimed sessions start. Empty members: the real runners.
struct SessionStarters {
  std::optional<boost::asio::any_io_executor> executor;  // none: the claiming task's executor
  StreamSessionSpawner spawn_stream;                     // spawn_remote_stream_session
  DownloadWorkerStarter start_worker;                    // start_lumetra_download_worker
  DownloadSessionRunner run_download;                    // handed to the worker (and the watchdog's worker)
};

// The fetch-request filter of the reaper's read: "?hub_id=eq.<id>&status=in.(connecting,active)
// &order=created_at.asc&limit=20&select=id,status,created_at", the id percent-encoded.
std::string open_fetch_requests_query(std::string_view hub_row_id);

// Closes (PATCH to "failed", conditional on the status as read) the open fetch requests of this hub
// that no session here serves: "active" ones, and "connecting" ones older than 60 s. Sessions that
// run or wait here and the local playback are left alone. Never fails; failures are warnings.
boost::asio::awaitable<void> fetch_lumetra_requests(const LumetraCloudContext& context, LumetraRuntime& shared);

// Without a machine channel: a warning and nothing else. Otherwise the download watchdog, the
// stream queue drain, then a claim per mode and the dispatch of what came back. Never fails.
boost::asio::awaitable<void> claim_lumetra_session(const std::filesystem::path& data_dir,
                                                   const LumetraCloudContext& context,
                                                   const config::LumetraSection& section,
                                                   std::shared_ptr<LumetraRuntime> shared,
                                                   const SessionStarters& starters = {});

// The number of camera entries last written to the retrieval tick's chain line.
struct RetrievalCountMemo {
  std::mutex mutex;
  std::optional<std::uint64_t> camera_count;
};
RetrievalCountMemo& retrieval_count_memo();

struct RetrievalTickOptions {
  SessionStarters starters;
  RetrievalCountMemo* count_memo = nullptr;    // null: the process's
  CameraStatusLogMemo* camera_memo = nullptr;  // null: the process's
};

// One retrieval tick: the chain line (first run, then on a change of the camera count), the camera
// status rows, the reaper and the claim. Owns its inputs.
boost::asio::awaitable<void> lumetra_retrieval_tick(LumetraCloudContext context, config::LumetraSection section,
                                                    std::shared_ptr<LumetraRuntime> shared,
                                                    RetrievalTickOptions options = {});

}  // namespace corvane::lumetra
