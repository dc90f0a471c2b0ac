#pragma once
// The cloud's event snapshots: pending `pack_video_keyframes` rows of this hub are grouped (a pack
// window's rows of one second share a picture), each group's moment is found in the recorded
// segments and grabbed once (and once per segment and second across groups), the pictures are
// signed, uploaded and completed through the hub API. A failed keyframe waits 60 s, 300 s, 900 s,
// then 3600 s before its next try; after 20 failures or 24 hours the hub completes it with a final
// error. The failure history lives in the runtime's `keyframe_retries` part, in memory only.
//
// Threading: run_keyframe_jobs is one step of the cloud tick task; it awaits every call, grab and
// state operation one after another. The retries part is locked only for one copy, store or
// removal, never across a network call or a grab.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/lumetra/cloud_sync/keyframe_extract.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

inline constexpr std::string_view kKeyframeSignPath = "/api/wms/lumetra/keyframes/sign";
inline constexpr std::string_view kKeyframeCompletePath = "/api/wms/lumetra/keyframes/complete";

// True after more than 19 failures, or 24 hours or more after the first one.
bool keyframe_retry_exhausted(const KeyframeRetry& entry, WallTime now);

// A copy of the id's entry.
boost::asio::awaitable<std::optional<KeyframeRetry>> keyframe_retry_entry(std::shared_ptr<LumetraRuntime> shared,
                                                                          std::string id);
boost::asio::awaitable<void> clear_keyframe_retry(std::shared_ptr<LumetraRuntime> shared, std::string id);

// Posts one error item for the id; a failed post is logged, the reply is not read.
boost::asio::awaitable<void> complete_keyframe_with_error(HubApiTarget target, std::string id, std::string message);

// One more failure of the id: the next try waits by the back-off table, or the final error
// completion is sent and the entry cleared.
boost::asio::awaitable<void> record_keyframe_failure(std::shared_ptr<LumetraRuntime> shared, HubApiTarget target,
                                                     std::string id, std::string reason);

// One run over the pending rows (the cloud tick's keyframe step).
boost::asio::awaitable<void> run_keyframe_jobs(const std::filesystem::path& data_dir,
                                               const LumetraCloudContext& context,
                                               const config::LumetraSection& section,
                                               std::shared_ptr<LumetraRuntime> shared);

// The same with the grab's options (tests shorten the time limit).
boost::asio::awaitable<void> run_keyframe_jobs_with(const std::filesystem::path& data_dir,
                                                    const LumetraCloudContext& context,
                                                    const config::LumetraSection& section,
                                                    std::shared_ptr<LumetraRuntime> shared, KeyframeGrabOptions grab);

}  // namespace corvane::lumetra
