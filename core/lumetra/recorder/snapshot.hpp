#pragma once
// A camera's latest preview picture ("snapshot.jpg" in its runtime's data folder) for the local
// API's `lumetra.snapshot` and the cloud check plans, and the local API's reply for it.
//
// The reader never goes back in time: once it has handed out a picture, a missing, emptied or older
// file gives that cached picture again until a newer file appears.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

inline constexpr std::string_view kSnapshotFileName = "snapshot.jpg";
inline constexpr std::string_view kNoSnapshotText = "暂无可用画面（录像未启动或刚启动还没生成快照）";

// The fresh file (its bytes and modification time; the reading time when the time cannot be had)
// or the runtime's cached picture, whichever is later (the file on a tie); the choice is cached.
// A missing folder or file, a read failure or a zero-byte file give no fresh picture; none when
// neither exists. Never fails. The file is read on the blocking pool with no lock held; the
// runtime's data folder and cache locks are taken only for a copy or a store.
boost::asio::awaitable<std::optional<CameraSnapshot>> read_camera_snapshot(LumetraRuntime& runtime);

// {"captured_at": RFC 3339 with "+00:00" (fraction only when not zero), "image_base64": standard
// Base64}; without a picture {"captured_at": null, "detail": kNoSnapshotText, "image_base64": null}.
// Keys in ascending order.
nlohmann::json lumetra_snapshot_reply(const std::optional<CameraSnapshot>& snapshot);

}  // namespace corvane::lumetra
