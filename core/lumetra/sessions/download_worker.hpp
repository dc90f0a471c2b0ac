#pragma once
// The single download worker and its watchdog. The worker drains the registry's download queue one
// session at a time while fewer than 6 sessions run, survives a session that throws (reported as
// failed), and ends when the queue is empty; whoever appends a download and finds no worker starts
// one. The watchdog, run by every claim step, fails the current download and hands the queue to a
// fresh worker when the owning worker has shown no progress for more than 900 s.
//
// Threading: the worker is a task of its own on the multi-threaded runtime; the watchdog runs in the
// claim step's task. Both reach shared values only through the registry operations.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/lumetra/sessions/download_session.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

inline constexpr std::uint64_t kSessionRunningLimit = 6;
inline constexpr std::uint64_t kWorkerStallSecs = 901;  // the watchdog fires at this age or more

// Runs one download session to its end (run_lumetra_download_session; tests put a stand-in).
using DownloadSessionRunner = std::function<boost::asio::awaitable<void>(
    HubApiTarget, ClaimedSession, std::shared_ptr<LumetraRuntime>, std::filesystem::path, std::uint32_t)>;

struct DownloadWorkerInputs {
  HubApiTarget target;
  std::filesystem::path data_dir;
  std::uint32_t segment_seconds = 60;
  std::shared_ptr<LumetraRuntime> shared;
  DownloadOptions options;
  DownloadSessionRunner run_session;  // empty: run_lumetra_download_session with `options`
};

// Spawns run_lumetra_download_worker on `executor` and lets it go.
void start_lumetra_download_worker(const boost::asio::any_io_executor& executor, DownloadWorkerInputs inputs);

boost::asio::awaitable<void> run_lumetra_download_worker(DownloadWorkerInputs inputs);

// One look at the worker's supervision values; a new worker, when one is needed, is started on the
// calling task's executor.
boost::asio::awaitable<void> lumetra_download_watchdog(const DownloadWorkerInputs& inputs);

}  // namespace corvane::lumetra
