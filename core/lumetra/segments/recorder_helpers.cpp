/*
 * Free functions without shared mutable state: they pick between values, derive a threshold or a
 * fingerprint, and read JSON. Malformed rows are skipped, while a malformed outbox comes back as
 * an error result.
 */
#include "core/lumetra/segments/recorder_helpers.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.hpp"

namespace corvane::lumetra {
namespace {

// Fixed per build: fingerprints are only compared with fingerprints made here.
constexpr std::string_view kFingerprintSalt = "lumetra-rtsp-fp";
static_assert(kFingerprintSalt.size() == 15);

constexpr std::uint64_t kFreshSegmentBytes = 4096;

}  // namespace

// `deleted` falls back to its default when the key is absent, so a file holding only
// `last_full_at` still reads.
const codec::RecordInfo& describe(codec::Tag<ReconcileOutbox>) {
  using R = ReconcileOutbox;
  static const codec::RecordInfo info = codec::record<R>("ReconcileOutbox")
                                            .field("deleted", &R::deleted, codec::kDefault)
                                            .field("last_full_at", &R::last_full_at);
  return info;
}

bool replace_if_changed(std::optional<std::string>& slot, std::string_view text) {
  if (slot && *slot == text) return false;
  slot = std::string(text);
  return true;
}

std::optional<CameraSnapshot> newer_snapshot(std::optional<CameraSnapshot> a, std::optional<CameraSnapshot> b) {
  // When both are absent this returns the empty `b`, so the result is empty too.
  if (!a) return b;
  if (!b) return a;
  return b->captured_at > a->captured_at ? std::move(b) : std::move(a);
}

bool has_fresh_segment(const std::vector<SegmentFile>& segments, WallTime since) {
  for (const SegmentFile& segment : segments) {
    if (segment.size >= kFreshSegmentBytes && segment.modified >= since) return true;
  }
  return false;
}

std::string coded_message(std::string_view code, std::string_view text) { return fmt::format("[{}] {}", code, text); }

std::string rtsp_credential_fingerprint(const std::optional<capture::RtspCredentials>& credentials) {
  if (!credentials) return "none";
  std::string text = credentials->username;
  // The zero byte marks where the name ends; without it "ab" with "c" and "a" with "bc" would hash
  // the same text.
  text.push_back('\0');
  text += credentials->password;
  return token_hash(kFingerprintSalt, text);
}

std::uint64_t stall_threshold_secs(std::uint32_t segment_seconds) {
  // The two branches meet without a drop: 75 s gives 300 and 76 s gives 304. Widening before the
  // product keeps large lengths from wrapping at 32 bits.
  if (segment_seconds < 76) return 300;
  return 4 * static_cast<std::uint64_t>(segment_seconds);
}

std::set<std::string> protected_file_names(const std::vector<nlohmann::json>& rows) {
  std::set<std::string> names;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) continue;
    const auto flag = row.find("protected");
    const auto name = row.find("file_name");
    // The type is tested before the value is read, since `get<bool>` throws on other types. A text
    // "true" or a number 1 therefore does not protect a file.
    if (flag == row.end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    if (name == row.end() || !name->is_string()) continue;
    names.insert(name->get<std::string>());
  }
  return names;
}

Result<ReconcileOutbox> read_reconcile_outbox(std::string_view bytes) {
  return codec::read_json<ReconcileOutbox>(bytes);
}

}  // namespace corvane::lumetra
