#pragma once
// One download session: cut the requested stretch of the recordings into a package (the package
// builder, as a task of its own) and send it to the viewer through the cloud relay, reporting the
// start, the progress and the outcome to the hub API. Every way out reports once ("ended" or one
// "failed" with a user text) and takes the id out of the registry's running set.
//
// Threading: a task on the multi-threaded runtime (the download worker's); the builder runs as a
// second task; files and children go through the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/lumetra/packages/package_builder.hpp"
#include "core/lumetra/sessions/relay_client.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

inline constexpr std::size_t kRelayChunkBytes = 262'144;

// Waits and limits of the download sessions and their worker; tests scale them.
struct DownloadTiming {
  std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(600);    // package and viewer
  std::chrono::steady_clock::duration end_ack_limit = std::chrono::seconds(60);  // viewer's confirmation
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(120);    // one frame
  std::chrono::milliseconds probe_limit{10'000};  // one ffmpeg filter listing or duration probe
  RelayConnectTiming relay;
  std::chrono::steady_clock::duration slot_poll = std::chrono::seconds(3);  // worker waiting for a free slot
};

struct DownloadOptions {
  DownloadTiming timing;
  PackageBuildOptions package = default_package_build_options();  // its work folder is the session's too
};

boost::asio::awaitable<void> run_lumetra_download_session(HubApiTarget target, ClaimedSession session,
                                                          std::shared_ptr<LumetraRuntime> shared,
                                                          std::filesystem::path segment_folder,
                                                          std::uint32_t segment_seconds, DownloadOptions options = {});

}  // namespace corvane::lumetra
