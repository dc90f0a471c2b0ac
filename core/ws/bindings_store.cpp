#include "core/ws/bindings_store.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/codec_internal.hpp"
#include "core/base/instant.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/logging/logging.hpp"

namespace corvane::ws {
namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::ws::bindings_store"};
constexpr std::string_view kTempFileName = "bindings.toml.new";
constexpr std::string_view kBadFilePrefix = "bindings.toml.bad-";

// Creates the folder and missing parents (0700 each); 0 or an errno value.
int make_folders(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (const int err = make_folders(parent); err != 0) return err;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (::stat(folder.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Moves an unreadable bindings.toml aside so that no save replaces it.
Status set_aside_unreadable(BindingsFile& file) {
  const fs::path target = file.folder / kBindingsFileName;
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return failf("写入名册失败: {}", errno_text(errno));
    file.set_aside_on_save = false;  // gone meanwhile: nothing left to keep
    return ok();
  }
  const std::string stem = std::string(kBadFilePrefix) + format_compact_utc(system_clock().wall_now());
  const fs::path aside = first_free_path(file.folder, stem);
  if (::rename(target.c_str(), aside.c_str()) != 0) return failf("写入名册失败: {}", errno_text(errno));
  file.set_aside_on_save = false;
  kLog.warn("无法读取的名册已另存为 {}，随后写入新名册", aside.string());
  return ok();
}

// Removes the matches of `pred`; how many.
template <class T, class Pred>
std::size_t remove_all(std::vector<T>& list, Pred pred) {
  const auto first = std::remove_if(list.begin(), list.end(), pred);
  const auto removed = static_cast<std::size_t>(list.end() - first);
  list.erase(first, list.end());
  return removed;
}

// Saves and answers `value`.
template <class T>
Result<T> saved(BindingsFile& file, T value) {
  if (auto status = save_bindings_file(file); !status) return std::unexpected(std::move(status.error()));
  return value;
}

WallTime activity_time(const BrowserSlot& slot) { return slot.last_used_at.value_or(slot.issued_at); }

}  // namespace

// ---- The file ----

Result<BindingsFile> load_bindings_file(const fs::path& folder) {
  BindingsFile empty;
  empty.folder = folder;
  const fs::path path = folder / kBindingsFileName;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there counts as an empty roster; anything else may hide one.
    if (errno == ENOENT || errno == ENOTDIR) return empty;
    return failf("读取名册失败: {}", errno_text(errno));
  }
  auto text = read_whole_file(path);
  if (!text) return failf("读取名册失败: {}", errno_text(text.error()));
  if (!text::is_valid_utf8(*text)) return fail("读取名册失败: stream did not contain valid UTF-8");
  auto parsed = read_bindings_toml(*text);
  if (!parsed) return failf("解析名册失败: {}", parsed.error().text);
  parsed->folder = folder;
  parsed->set_aside_on_save = false;
  return std::move(*parsed);
}

Status save_bindings_file(BindingsFile& file) { return save_bindings_file(file, write_all_to_fd); }

Status save_bindings_file(BindingsFile& file, const BindingsTextWriter& writer) {
  file.roster_epoch = file.roster_epoch < kMaxRosterEpoch ? file.roster_epoch + 1 : kMaxRosterEpoch;

  if (const int err = make_folders(file.folder); err != 0) return failf("创建名册目录失败: {}", errno_text(err));

  auto text = write_bindings_toml(file);
  if (!text) return failf("序列化名册失败: {}", text.error().text);

  if (file.set_aside_on_save) {
    if (auto status = set_aside_unreadable(file); !status) return status;
  }

  const fs::path temp = file.folder / kTempFileName;
  const fs::path target = file.folder / kBindingsFileName;
  int fd;
  do {
    // O_NONBLOCK: a FIFO planted under the name fails instead of hanging the save.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failf("写入名册失败: {}", errno_text(errno));
  UniqueFd out(fd);
  struct stat st{};
  if (::fstat(out.get(), &st) != 0) return failf("写入名册失败: {}", errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failf("写入名册失败: {}", errno_text(EINVAL));
  // An older file under the name may be wider; the roster holds token verifiers.
  if (::fchmod(out.get(), 0600) != 0) return failf("写入名册失败: {}", errno_text(errno));
  if (const int err = writer(out.get(), *text); err != 0) return failf("写入名册失败: {}", errno_text(err));
  if (::fsync(out.get()) != 0) return failf("写入名册失败: {}", errno_text(errno));
  if (::fstat(out.get(), &st) != 0) return failf("校验名册临时文件失败: {}", errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) != text->size()) return fail("名册临时文件字节数不符，放弃替换");
  if (const int err = out.close_now(); err != 0) return failf("写入名册失败: {}", errno_text(err));

  if (::rename(temp.c_str(), target.c_str()) != 0) return failf("名册原子替换失败: {}", errno_text(errno));
  // Make the rename durable; the new file is in place either way.
  const int dir = ::open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

namespace {

BindingsFile loaded_or_empty(const fs::path& folder, std::optional<Error>& load_error) {
  auto loaded = load_bindings_file(folder);
  if (loaded) return std::move(*loaded);
  load_error = std::move(loaded.error());
  BindingsFile empty;
  empty.folder = folder;
  empty.set_aside_on_save = true;
  return empty;
}

}  // namespace

BindingsStore::BindingsStore(const fs::path& folder) : file_(loaded_or_empty(folder, load_error_)) {}

BindingsStore::BindingsStore(BindingsFile file) : file_(std::move(file)) {}

// ---- Lookups ----

const std::string& binding_key(const BindingEntry& entry) {
  return entry.hub_row_id ? *entry.hub_row_id : entry.local_key;
}

bool binding_matches_key(const BindingEntry& entry, std::string_view key) {
  return entry.local_key == key || (entry.hub_row_id && *entry.hub_row_id == key);
}

BindingEntry* find_binding_index(BindingsFile& file, std::string_view key) {
  for (auto& entry : file.entries) {
    if (binding_matches_key(entry, key)) return &entry;
  }
  return nullptr;
}

const BindingEntry* find_binding_index(const BindingsFile& file, std::string_view key) {
  return find_binding_index(const_cast<BindingsFile&>(file), key);
}

BindingEntry* find_binding_by_row_id(BindingsFile& file, std::string_view row_id) {
  for (auto& entry : file.entries) {
    if (entry.hub_row_id && *entry.hub_row_id == row_id) return &entry;
  }
  return nullptr;
}

const BindingEntry* find_binding_by_row_id(const BindingsFile& file, std::string_view row_id) {
  return find_binding_by_row_id(const_cast<BindingsFile&>(file), row_id);
}

std::vector<const BindingEntry*> bindings_for_origin(const BindingsFile& file, std::string_view origin) {
  std::vector<const BindingEntry*> out;
  for (const auto& entry : file.entries) {
    if (entry.origin == origin) out.push_back(&entry);
  }
  return out;
}

std::vector<std::string> stale_pending_binding_keys(const BindingsFile& file, WallTime now,
                                                    std::chrono::nanoseconds min_age) {
  std::vector<std::string> out;
  for (const auto& entry : file.entries) {
    if (entry.state == BindingState::kPending && !entry.credential_missing && now - entry.bound_at >= min_age) {
      out.push_back(binding_key(entry));
    }
  }
  return out;
}

std::vector<std::string> active_rows_missing_from_roster(const BindingsFile& file, WallTime cutoff,
                                                         std::span<const RosterRow> roster) {
  std::vector<std::string> out;
  for (const auto& entry : file.entries) {
    if (entry.state != BindingState::kActive || !(entry.bound_at < cutoff) || !entry.hub_row_id) continue;
    const auto row =
        std::find_if(roster.begin(), roster.end(), [&](const RosterRow& r) { return r.row_id == *entry.hub_row_id; });
    if (row == roster.end() || row->state == "revoked") out.push_back(*entry.hub_row_id);
  }
  return out;
}

bool has_live_binding(std::span<const BindingEntry> entries, bool fallback) {
  if (entries.empty()) return fallback;
  return std::any_of(entries.begin(), entries.end(),
                     [](const BindingEntry& e) { return e.state != BindingState::kRevoking; });
}

bool is_standalone_kind_text(std::string_view kind) {
  return text::ascii_iequal(text::trim_ascii_space(kind), "standalone");
}

// ---- Builders ----

BindingEntry create_binding_from_claim(const std::optional<std::string>& row_id, std::string origin, std::string brand,
                                       std::string org_id, std::string org_name, BindingKind kind, const Clock& clock) {
  BindingEntry entry;
  if (row_id && !row_id->empty()) {
    entry.local_key = *row_id;
    entry.hub_row_id = *row_id;
  } else {
    entry.local_key = "tmp_" + uuid_v4();
  }
  entry.origin = std::move(origin);
  entry.brand = std::move(brand);
  entry.org_id = std::move(org_id);
  entry.org_name = std::move(org_name);
  entry.kind = kind;
  entry.bound_at = clock.wall_now();
  entry.state = BindingState::kPending;
  return entry;
}

BindingEntry create_shell_binding(const std::string& row_id, std::string org_id, const Clock& clock) {
  BindingEntry entry;
  entry.local_key = "shell_" + row_id;
  entry.hub_row_id = row_id;
  entry.org_id = std::move(org_id);
  entry.kind = BindingKind::kWeb;
  entry.bound_at = clock.wall_now();
  entry.state = BindingState::kPending;
  entry.cloud_state = "active";
  entry.credential_missing = true;
  return entry;
}

BindingEntry create_shell_binding(const std::string& row_id, std::string org_id, std::string cloud_state,
                                  WallTime confirmed_at, const Clock& clock) {
  BindingEntry entry = create_shell_binding(row_id, std::move(org_id), clock);
  entry.cloud_state = std::move(cloud_state);
  entry.last_confirmed_at = confirmed_at;
  return entry;
}

// ---- Changes of one entry ----

Result<bool> set_binding_state(BindingsFile& file, std::string_view key, BindingState state) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  entry->state = state;
  return saved(file, true);
}

Result<bool> mark_binding_cloud_active(BindingsFile& file, std::string_view key, WallTime time) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  entry->state = BindingState::kActive;
  entry->cloud_state = "active";
  entry->last_confirmed_at = time;
  entry->last_seen_at = time;
  return saved(file, true);
}

Result<bool> set_binding_cloud_row(BindingsFile& file, std::string_view key, WallTime time) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  entry->last_seen_at = time;
  return saved(file, true);
}

Result<bool> set_cloud_missing_note(BindingsFile& file, std::string_view key, std::optional<std::string> note) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  entry->cloud_missing_note = std::move(note);
  return saved(file, true);
}

Result<bool> mark_binding_unbinding(BindingsFile& file, std::string_view key, std::vector<std::string> row_ids) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  entry->pending_revoke_row_ids = std::move(row_ids);
  return saved(file, true);
}

Result<CloudStateUpdate> update_binding_cloud_state(BindingsFile& file, std::string_view key,
                                                    std::string_view cloud_state, WallTime time) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return CloudStateUpdate{};
  bool changed = false;
  if (!entry->cloud_state || *entry->cloud_state != cloud_state) {
    entry->cloud_state = std::string(cloud_state);
    changed = true;
  }
  if (!entry->last_confirmed_at || *entry->last_confirmed_at != time) {
    entry->last_confirmed_at = time;
    changed = true;
  }
  const bool becomes_active = cloud_state == "active" && entry->state == BindingState::kPending &&
                              !entry->credential_missing && entry->device_token_hash &&
                              !entry->device_token_hash->empty();
  if (becomes_active) entry->state = BindingState::kActive;
  if (!becomes_active && !changed) return CloudStateUpdate{};
  return saved(file, CloudStateUpdate{true, becomes_active});
}

Result<bool> set_binding_display_name(BindingsFile& file, std::string_view key,
                                      const std::optional<std::string>& warehouse_name,
                                      const DisplayNameChange& display_name) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  bool changed = false;
  if (warehouse_name && entry->warehouse_name != warehouse_name) {
    entry->warehouse_name = warehouse_name;
    changed = true;
  }
  switch (display_name.action) {
    case DisplayNameChange::Action::kKeep: break;
    case DisplayNameChange::Action::kClear:
      if (entry->display_name) {
        entry->display_name.reset();
        changed = true;
      }
      break;
    case DisplayNameChange::Action::kSet:
      if (entry->display_name != display_name.text) {
        entry->display_name = display_name.text;
        changed = true;
      }
      break;
  }
  if (!changed) return false;
  return saved(file, true);
}

Result<std::optional<bool>> remove_pending_revoke_row_id(BindingsFile& file, std::string_view key,
                                                         std::string_view row_id) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return std::optional<bool>();
  remove_all(entry->pending_revoke_row_ids, [&](const std::string& id) { return id == row_id; });
  return saved(file, std::optional<bool>(entry->pending_revoke_row_ids.empty()));
}

Result<bool> update_binding_entry(BindingsFile& file, std::string_view key, PendingGrantAudit audit) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  auto& audits = entry->pending_grant_audits;
  const bool queued = std::any_of(audits.begin(), audits.end(),
                                  [&](const PendingGrantAudit& a) { return a.event_id == audit.event_id; });
  if (queued) return false;
  audits.push_back(std::move(audit));
  return saved(file, true);
}

Result<bool> remove_grant_audit(BindingsFile& file, std::string_view key, std::string_view event_id) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  if (remove_all(entry->pending_grant_audits, [&](const PendingGrantAudit& a) { return a.event_id == event_id; }) ==
      0) {
    return false;
  }
  return saved(file, true);
}

Result<std::optional<SlotUpsert>> upsert_browser_slot(BindingsFile& file, std::string_view key, BrowserSlot slot,
                                                      std::size_t max_slots) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return std::optional<SlotUpsert>();
  auto& slots = entry->browser_slots;
  const std::size_t limit = max_slots == 0 ? 1 : max_slots;

  const auto known =
      std::find_if(slots.begin(), slots.end(), [&](const BrowserSlot& s) { return s.token_hash == slot.token_hash; });
  if (known != slots.end()) {
    known->label = std::move(slot.label);
    known->issued_at = slot.issued_at;
    entry->local_token_hash = known->token_hash;
    return saved(file, std::optional<SlotUpsert>(SlotUpsert{*known, {}}));
  }

  entry->local_token_hash = slot.token_hash;
  slots.push_back(slot);
  SlotUpsert result{std::move(slot), {}};
  while (slots.size() > limit) {
    const auto oldest = std::min_element(slots.begin(), slots.end(), [](const BrowserSlot& a, const BrowserSlot& b) {
      const WallTime ta = activity_time(a);
      const WallTime tb = activity_time(b);
      return ta != tb ? ta < tb : a.slot_id < b.slot_id;
    });
    result.evicted.push_back(std::move(*oldest));
    slots.erase(oldest);
  }
  return saved(file, std::optional<SlotUpsert>(std::move(result)));
}

Result<std::optional<BrowserSlot>> remove_browser_slot(BindingsFile& file, std::string_view key,
                                                       std::string_view slot_id) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return std::optional<BrowserSlot>();
  auto& slots = entry->browser_slots;
  const auto found =
      std::find_if(slots.begin(), slots.end(), [&](const BrowserSlot& s) { return s.slot_id == slot_id; });
  if (found == slots.end()) return std::optional<BrowserSlot>();
  BrowserSlot removed = std::move(*found);
  slots.erase(found);
  if (removed.token_hash == entry->local_token_hash) {
    const auto latest = std::max_element(slots.begin(), slots.end(), [](const BrowserSlot& a, const BrowserSlot& b) {
      return a.issued_at != b.issued_at ? a.issued_at < b.issued_at : a.slot_id < b.slot_id;
    });
    entry->local_token_hash = latest == slots.end() ? std::string() : latest->token_hash;
  }
  return saved(file, std::optional<BrowserSlot>(std::move(removed)));
}

Result<bool> touch_browser_slot(BindingsFile& file, std::string_view key, std::string_view slot_id, WallTime time) {
  BindingEntry* entry = find_binding_index(file, key);
  if (!entry) return false;
  auto& slots = entry->browser_slots;
  const auto found =
      std::find_if(slots.begin(), slots.end(), [&](const BrowserSlot& s) { return s.slot_id == slot_id; });
  if (found == slots.end()) return false;
  if (found->last_used_at && !(*found->last_used_at < time)) return true;
  found->last_used_at = time;
  return saved(file, true);
}

// ---- Changes of the whole file ----

Result<BindingEntry> upsert_binding(BindingsFile& file, BindingEntry entry) {
  const auto old = std::find_if(file.entries.begin(), file.entries.end(), [&](const BindingEntry& e) {
    return e.origin == entry.origin && e.org_id == entry.org_id;
  });
  BindingEntry* stored = nullptr;
  if (old != file.entries.end()) {
    BindingEntry previous = std::move(*old);
    const bool keep_active = previous.state == BindingState::kActive && previous.hub_row_id && entry.hub_row_id &&
                             *previous.hub_row_id == *entry.hub_row_id;
    *old = std::move(entry);
    stored = &*old;
    if (keep_active) stored->state = BindingState::kActive;
    stored->bound_at = previous.bound_at;
    stored->local_key = std::move(previous.local_key);
    stored->browser_slots = std::move(previous.browser_slots);
    stored->pending_grant_audits = std::move(previous.pending_grant_audits);
    if (!stored->features) stored->features = std::move(previous.features);
    if (!stored->last_seen_at) stored->last_seen_at = previous.last_seen_at;
    if (!stored->warehouse_name) stored->warehouse_name = std::move(previous.warehouse_name);
    if (!stored->display_name) stored->display_name = std::move(previous.display_name);
    if (stored->pending_revoke_row_ids.empty())
      stored->pending_revoke_row_ids = std::move(previous.pending_revoke_row_ids);
  } else {
    stored = &file.entries.emplace_back(std::move(entry));
  }
  if (stored->hub_row_id) stored->local_key = *stored->hub_row_id;
  BindingEntry copy = *stored;
  return saved(file, std::move(copy));
}

Result<bool> insert_binding_for_row(BindingsFile& file, BindingEntry entry) {
  if (!entry.hub_row_id || entry.hub_row_id->empty() || find_binding_by_row_id(file, *entry.hub_row_id)) return false;
  file.entries.push_back(std::move(entry));
  return saved(file, true);
}

Result<bool> remove_binding_entry(BindingsFile& file, std::string_view key) {
  const std::size_t removed =
      remove_all(file.entries, [&](const BindingEntry& e) { return binding_matches_key(e, key); });
  remove_all(file.device_mappings, [&](const DeviceMapping& m) { return m.binding_key == key; });
  if (removed == 0) return false;
  return saved(file, true);
}

Result<std::size_t> prune_binding_entries(BindingsFile& file, std::string_view keep_key, std::string_view row_id) {
  // The keep key is usually the row id, which every shell of the row matches too; it names the
  // credentialed entry it matches, or the first entry it matches when it matches only shells.
  std::optional<std::size_t> keep;
  for (std::size_t i = 0; i < file.entries.size(); ++i) {
    const BindingEntry& entry = file.entries[i];
    if (!binding_matches_key(entry, keep_key)) continue;
    if (!keep) keep = i;
    if (!entry.credential_missing) {
      keep = i;
      break;
    }
  }
  std::vector<BindingEntry> kept;
  kept.reserve(file.entries.size());
  std::size_t removed = 0;
  for (std::size_t i = 0; i < file.entries.size(); ++i) {
    BindingEntry& entry = file.entries[i];
    if (entry.credential_missing && entry.hub_row_id == row_id && keep != i) {
      ++removed;
    } else {
      kept.push_back(std::move(entry));
    }
  }
  file.entries = std::move(kept);
  if (removed == 0) return std::size_t{0};
  return saved(file, removed);
}

Result<bool> rebrand_legacy_bindings(BindingsFile& file, std::string_view origin, std::string_view brand) {
  bool changed = false;
  for (auto& entry : file.entries) {
    if (entry.origin == origin && entry.brand == "legacy") {
      entry.brand = std::string(brand);
      changed = true;
    }
  }
  if (!changed) return false;
  return saved(file, true);
}

Result<bool> claim_legacy_slot(BindingsFile& file, std::string_view origin, std::string_view brand) {
  if (!file.legacy_slot) return false;
  LegacyAccessSlot& slot = *file.legacy_slot;
  if (slot.claimed_origin && *slot.claimed_origin != origin) return false;
  slot.claimed_origin = std::string(origin);
  if (!slot.brand) slot.brand = std::string(brand);
  return saved(file, true);
}

}  // namespace corvane::ws
