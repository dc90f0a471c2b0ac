#pragma once
// bindings.toml on disk and the operations that change it. There is one in-memory BindingsFile per
// process (BindingsStore); every change goes through the functions below while the caller holds the
// store's write lock, and every function that changes something saves the whole file before it
// returns. A failed save keeps the change in memory; the next successful save writes it.
//
// Keys: an entry's key is its `hub_row_id` when present, else its `local_key`; a key given by a
// caller matches an entry when it equals either field (byte for byte).
//
// Nothing here logs or returns a token hash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/atomic_file.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/ws/bindings.hpp"

namespace corvane::ws {

inline constexpr std::string_view kBindingsFileName = "bindings.toml";
// TOML integers are signed, so the save counter stops at the largest one.
inline constexpr std::uint64_t kMaxRosterEpoch = 9'223'372'036'854'775'807ull;

// ---- The file ----

// Reads bindings.toml in `folder`. A missing file (or folder) is an empty roster with epoch 0.
// Errors: "读取名册失败: {}" (also for bytes that are not UTF-8 and for a path that cannot be
// examined), "解析名册失败: {}" (with line and column). The parse error may quote file text: log it
// only as the whole message.
Result<BindingsFile> load_bindings_file(const std::filesystem::path& folder);

// Writes the roster text to the open descriptor; returns 0 or an errno value. Tests replace it.
using BindingsTextWriter = FileBytesWriter;

// Raises `roster_epoch` (saturating, kept even when the save fails), then writes the whole file to
// `folder`/bindings.toml through bindings.toml.new (0600, synced) and one rename. When the loaded
// file could not be read, it is first renamed to "bindings.toml.bad-<UTC time>" and a warning
// names it. Errors, in step order: "创建名册目录失败: {}", "序列化名册失败: {}", "写入名册失败: {}",
// "校验名册临时文件失败: {}", "名册临时文件字节数不符，放弃替换", "名册原子替换失败: {}".
Status save_bindings_file(BindingsFile& file);
Status save_bindings_file(BindingsFile& file, const BindingsTextWriter& writer);

// The process's roster behind its reader-writer lock, and whether loading it failed.
// Threading: the roster is read and changed only through file()'s async lock, which may be held
// across awaits (never together with the configuration's); the load error is fixed at construction.
class BindingsStore {
 public:
  // Loads `folder`/bindings.toml; the hub passes config_dir(). When that fails the roster starts
  // empty and the first save moves the unreadable file aside; load_error() tells why.
  explicit BindingsStore(const std::filesystem::path& folder);
  // A roster already in memory (its `folder` says where saves go).
  explicit BindingsStore(BindingsFile file);

  BindingsStore(const BindingsStore&) = delete;
  BindingsStore& operator=(const BindingsStore&) = delete;

  runtime::RwValue<BindingsFile>& file() { return file_; }
  bool load_failed_for_tests() const { return load_error_.has_value(); }
  const std::optional<Error>& load_error() const { return load_error_; }

 private:
  std::optional<Error> load_error_;  // before file_: its initialiser fills it
  runtime::RwValue<BindingsFile> file_;
};

// ---- Lookups (no change, no save) ----

// The key the store knows an entry by: `hub_row_id` when present, else `local_key`.
const std::string& binding_key(const BindingEntry& entry);
bool binding_matches_key(const BindingEntry& entry, std::string_view key);

// The first entry the key matches, or null. Valid while the lock is held.
BindingEntry* find_binding_index(BindingsFile& file, std::string_view key);
const BindingEntry* find_binding_index(const BindingsFile& file, std::string_view key);

// The first entry whose `hub_row_id` equals the row id (`local_key` is not consulted), or null.
BindingEntry* find_binding_by_row_id(BindingsFile& file, std::string_view row_id);
const BindingEntry* find_binding_by_row_id(const BindingsFile& file, std::string_view row_id);

std::vector<const BindingEntry*> bindings_for_origin(const BindingsFile& file, std::string_view origin);

// Keys of "pending" entries with credentials that were bound at least `min_age` before `now`.
std::vector<std::string> stale_pending_binding_keys(const BindingsFile& file, WallTime now,
                                                    std::chrono::nanoseconds min_age);

// What to do with `display_name`.
struct DisplayNameChange {
  enum class Action : std::uint8_t { kKeep, kClear, kSet };
  Action action = Action::kKeep;
  std::string text;  // for kSet

  static DisplayNameChange keep() { return {}; }
  static DisplayNameChange clear() { return {Action::kClear, {}}; }
  static DisplayNameChange set(std::string text) { return {Action::kSet, std::move(text)}; }

  bool operator==(const DisplayNameChange&) const = default;
};

// A browser slot the cloud asks the hub to take away.
struct SlotRevokeRequest {
  std::string slot_id;                      // never empty
  std::optional<std::string> requested_at;  // as the cloud wrote it

  bool operator==(const SlotRevokeRequest&) const = default;
};

// One row of the cloud's roster of this hub.
struct RosterRow {
  std::string row_id;
  std::string state;  // "active", "pending", "revoked" or "suspended" once the roster is checked
  std::vector<SlotRevokeRequest> browser_slot_revoke_requests;
  std::optional<std::string> organization_id;
  DisplayNameChange display_name;  // keep when the cloud sent none, clear for a non-text value

  bool operator==(const RosterRow&) const = default;
};

// Row ids of "active" entries bound strictly before `cutoff` whose row the roster lacks or (first
// row with that id) reports "revoked".
std::vector<std::string> active_rows_missing_from_roster(const BindingsFile& file, WallTime cutoff,
                                                         std::span<const RosterRow> roster);

// No entries: `fallback`; otherwise whether some entry is not "revoking".
bool has_live_binding(std::span<const BindingEntry> entries, bool fallback);

// "standalone" after trimming white space and ASCII lower-casing.
bool is_standalone_kind_text(std::string_view text);

// ---- Builders (new entries; the file is not touched) ----

// A "pending" entry keyed by the row id, or by "tmp_<uuid>" without a row id (also for an empty one).
BindingEntry create_binding_from_claim(const std::optional<std::string>& row_id, std::string origin, std::string brand,
                                       std::string org_id, std::string org_name, BindingKind kind,
                                       const Clock& clock = system_clock());

// A credential-less "shell_<row id>" entry recording a cloud row that has no local binding.
BindingEntry create_shell_binding(const std::string& row_id, std::string org_id, const Clock& clock = system_clock());
// The same for a row of the cloud's roster: the row's state as `cloud_state`, confirmed at
// `confirmed_at` (the time of the roster pass that found the row).
BindingEntry create_shell_binding(const std::string& row_id, std::string org_id, std::string cloud_state,
                                  WallTime confirmed_at, const Clock& clock = system_clock());

// ---- Changes of one entry found by key (false / none when no entry matches) ----

// Each of these saves when the entry is found.
Result<bool> set_binding_state(BindingsFile& file, std::string_view key, BindingState state);
Result<bool> mark_binding_cloud_active(BindingsFile& file, std::string_view key, WallTime time);
Result<bool> set_binding_cloud_row(BindingsFile& file, std::string_view key, WallTime time);
Result<bool> set_cloud_missing_note(BindingsFile& file, std::string_view key, std::optional<std::string> note);
Result<bool> mark_binding_unbinding(BindingsFile& file, std::string_view key, std::vector<std::string> row_ids);

struct CloudStateUpdate {
  bool changed = false;  // something changed and was saved
  bool became_active = false;
  bool operator==(const CloudStateUpdate&) const = default;
};
// Records the cloud's state text and confirmation time; a "pending" entry with a device token hash
// and credentials becomes "active" when the text is "active". Saves only when something changed.
Result<CloudStateUpdate> update_binding_cloud_state(BindingsFile& file, std::string_view key,
                                                    std::string_view cloud_state, WallTime time);

// Sets the warehouse name when one is given and differs, and applies the display name change.
// Saves only when something changed; the result says whether it did.
Result<bool> set_binding_display_name(BindingsFile& file, std::string_view key,
                                      const std::optional<std::string>& warehouse_name,
                                      const DisplayNameChange& display_name);

// Removes every equal id and saves, even when none was there. None when no entry matches, else
// whether the list is now empty.
Result<std::optional<bool>> remove_pending_revoke_row_id(BindingsFile& file, std::string_view key,
                                                         std::string_view row_id);

// Queues the audit unless one with its `event_id` is queued already; saves when it was added.
Result<bool> update_binding_entry(BindingsFile& file, std::string_view key, PendingGrantAudit audit);
// Removes every queued audit with the event id; saves when any was removed.
Result<bool> remove_grant_audit(BindingsFile& file, std::string_view key, std::string_view event_id);

struct SlotUpsert {
  BrowserSlot slot;                  // the slot as stored
  std::vector<BrowserSlot> evicted;  // least recently used first
};
// Refreshes the slot with the same token hash (label, `issued_at`; never evicts), or adds the slot
// and evicts the least recently used ones above `max_slots` (0 counts as 1). Either way the slot's
// token becomes the entry's `local_token_hash`. Saves when the entry is found.
Result<std::optional<SlotUpsert>> upsert_browser_slot(BindingsFile& file, std::string_view key, BrowserSlot slot,
                                                      std::size_t max_slots);
// Removes the slot; when it held the entry's `local_token_hash`, the latest issued remaining slot's
// token takes its place (none left: empty). Saves when removed.
Result<std::optional<BrowserSlot>> remove_browser_slot(BindingsFile& file, std::string_view key,
                                                       std::string_view slot_id);
// Moves the slot's `last_used_at` forward to `time`; saves only then. Whether the slot exists.
Result<bool> touch_browser_slot(BindingsFile& file, std::string_view key, std::string_view slot_id, WallTime time);

// ---- Changes of the whole file ----

// Stores a (re-)issued binding: an entry with the same origin and `org_id` is replaced in place,
// keeping what the store owns (bound time, key, slots, audits and what the new entry leaves out);
// otherwise it is appended. Always saves. The entry as stored.
Result<BindingEntry> upsert_binding(BindingsFile& file, BindingEntry entry);
// Appends the entry when it has a row id no entry has yet; saves then.
Result<bool> insert_binding_for_row(BindingsFile& file, BindingEntry entry);
// Removes every entry the key matches and the device mappings of that key; saves only when an
// entry was removed.
Result<bool> remove_binding_entry(BindingsFile& file, std::string_view key);
// Removes the credential-less entries (shells) of the row except the entry the keep key names: the
// entry with credentials it matches, else the first one it matches. Saves when any was removed.
// How many were removed.
Result<std::size_t> prune_binding_entries(BindingsFile& file, std::string_view keep_key, std::string_view row_id);
// Gives the brand to the origin's entries branded "legacy"; saves when any changed.
Result<bool> rebrand_legacy_bindings(BindingsFile& file, std::string_view origin, std::string_view brand);
// Lets the origin take the legacy slot when it is unclaimed or already its own; saves then.
Result<bool> claim_legacy_slot(BindingsFile& file, std::string_view origin, std::string_view brand);

}  // namespace corvane::ws
