#pragma once
// The vision sync pass's readers of cloud rows: closed hours, clock texts, id lists, the plan
// fingerprint and the outbox's keyframe paths. Pure; none of them fails or throws.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/detect_outbox.hpp"
#include "core/vision/workers/vision_detect_plan.hpp"

namespace corvane::vision {

// The member `key` of an object; none for another value or a missing key.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);
// The same when the member is a text.
const std::string* json_text_member(const nlohmann::json& value, std::string_view key);

// A warehouse's closed hours from the `closed_windows` and `exemptions` values of a settings row (or
// a camera's detect_config) and a zone name (exact, case-sensitive; one that does not resolve: UTC).
ClosedSchedule parse_closed_schedule(const nlohmann::json& closed_windows, const nlohmann::json& exemptions,
                                     const std::string& timezone);

// "8:05" and "08:05" -> 485; hour <= 23, minute <= 59, each digits with an optional leading "+".
std::optional<std::uint16_t> parse_clock_minutes(std::string_view text);

// The text `id` of every object row, in order (empty texts and repeats too).
std::vector<std::string> collect_row_ids(const nlohmann::json& rows);
// The non-empty text `warehouse_id`s, each once, in order of first appearance.
std::vector<std::string> collect_warehouse_ids(const nlohmann::json& rows);

// FNV-1a 64 over each text followed by the byte 0xFF, as 16 lower-case hex digits.
std::string fingerprint_texts(const std::vector<std::string>& texts);

// `folder`/name for a plain keyframe name of the outbox (no "/", begins "kf-"); nothing otherwise,
// so a queued line can never point the upload at another file.
std::optional<std::filesystem::path> keyframe_path(const std::filesystem::path& folder, std::string_view name);
// The entry's primary keyframe, as above; nothing when it has none.
std::optional<std::filesystem::path> keyframe_path(const std::filesystem::path& folder,
                                                   const records::DetectOutboxEntry& entry);

}  // namespace corvane::vision
