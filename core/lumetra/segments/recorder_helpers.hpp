#pragma once
// Small pure helpers that the recorder supervisor, the recorder task, the snapshot reader and the
// Lumetra cloud sync share.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/lumetra/segments/segment_files.hpp"

namespace corvane::lumetra {

// A camera's preview picture: the bytes of its "snapshot.jpg" and when it was taken.
struct CameraSnapshot {
  std::string jpeg;
  WallTime captured_at;

  bool operator==(const CameraSnapshot&) const = default;
};

// The deletions not yet reported to the cloud and the time of the last full reconcile
// ("lm-reconcile-outbox.json").
struct ReconcileOutbox {
  std::vector<std::string> deleted;
  std::optional<WallTime> last_full_at;

  bool operator==(const ReconcileOutbox&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<ReconcileOutbox>);

// Stores `text` in the slot and answers true, unless the slot already holds exactly that text
// (then false and nothing changes). An empty slot always counts as changed.
bool replace_if_changed(std::optional<std::string>& slot, std::string_view text);

// The present one when the other is absent; of two, the later `captured_at`, `a` on a tie.
std::optional<CameraSnapshot> newer_snapshot(std::optional<CameraSnapshot> a, std::optional<CameraSnapshot> b);

// Whether some segment holds at least 4096 bytes and was last written at or after `since`.
bool has_fresh_segment(const std::vector<SegmentFile>& segments, WallTime since);

// "[<code>] <text>".
std::string coded_message(std::string_view code, std::string_view text);

// "none" without credentials; otherwise a salted SHA-256 (lower-case hex) of user name, a zero
// byte and password. It changes with either credential and does not reveal the password; only
// compared with fingerprints of the same build.
std::string rtsp_credential_fingerprint(const std::optional<capture::RtspCredentials>& credentials);

// Seconds without a new segment after which the watchdog restarts a recorder: 300 below 76-second
// segments, else four segment lengths.
std::uint64_t stall_threshold_secs(std::uint32_t segment_seconds);

// The `file_name` texts of the objects whose `protected` is the boolean true.
std::set<std::string> protected_file_names(const std::vector<nlohmann::json>& rows);

// The outbox file's bytes: one JSON object, both members optional, unknown members skipped; a
// repeated member or anything after the object fails (the caller then starts from an empty outbox).
Result<ReconcileOutbox> read_reconcile_outbox(std::string_view bytes);

}  // namespace corvane::lumetra
