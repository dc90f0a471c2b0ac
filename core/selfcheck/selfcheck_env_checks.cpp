/*
 * Grades the environment snapshot's facts, the recordings folder, the hub's own folder and files,
 * and whether other accounts can see processes in /proc. Snapshot facts are read through json_at
 * and typed readers on top of it, so a missing or mistyped fact becomes a grade instead of an
 * exception. check_storage is the one coroutine, as it hands its write probe to the blocking pool;
 * the others do their work on the calling thread. The process check builds on small text parsers
 * whose results are views into the file contents, so those contents must stay alive while the
 * views are used.
 */
#include "core/selfcheck/selfcheck_env_checks.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/config/env_inputs.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/selfcheck/selfcheck_registry.hpp"
#include "core/ws/dispatcher.hpp"

namespace corvane::selfcheck {

namespace {

using nlohmann::json;
using records::selfcheck_result;
using records::SelfCheckItem;

// The value at `keys` below `facts`, or null when a step is missing or not an object.
const json* json_at(const json& facts, std::initializer_list<std::string_view> keys) {
  // The result points into `facts` and is valid only as long as that is. A key holding a JSON null
  // gives a non-null pointer, so callers can tell it from an absent key.
  const json* node = &facts;
  for (std::string_view key : keys) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> json_i64(const json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and a
  // direct signed read would wrap a large one: 2^63 gives no value here instead of a negative
  // number.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

bool json_true_at(const json& facts, std::initializer_list<std::string_view> keys) {
  const json* value = json_at(facts, keys);
  // Only the JSON boolean true counts; an absent fact, the number 1 or the text "true" gives
  // false.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::uint64_t> json_u64_at(const json& facts, std::initializer_list<std::string_view> keys) {
  const json* value = json_at(facts, keys);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    // A negative integer gives no value instead of wrapping to a huge count.
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::string_view grade_free_space(std::uint64_t free_bytes, std::uint64_t total_bytes) {
  if (free_bytes < kFreeSpaceFloor) return "fail";
  // The floor is tested first, so it also holds on a small volume whose tenth lies below it. Above
  // it, a 500 GB volume needs 50 GB free to pass, or the cap if that is smaller. A total of 0
  // makes the threshold 0, so anything from the floor up passes.
  const std::uint64_t threshold = std::min(total_bytes / 10, kFreeSpaceTargetCap);
  return free_bytes >= threshold ? "pass" : "warn";
}

SelfCheckItem check_os_baseline(const env::EnvSnapshot& env) {
  auto item = selfcheck_result("os_baseline", json_true_at(env.report, {"os", "baseline_ok"}) ? "pass" : "fail", true,
                               "global");
  item.detail = env.os_version;
  return item;
}

SelfCheckItem check_ffmpeg(const env::EnvSnapshot& env) {
  const json* from = json_at(env.report, {"ffmpeg", "resolved_from"});
  // An absent or non-text source becomes "none", which fails below and is also shown as the
  // detail.
  const std::string source = from != nullptr && from->is_string() ? from->get<std::string>() : "none";
  const bool drawtext = json_true_at(env.report, {"ffmpeg", "drawtext"});
  // What the found ffmpeg lacks of what the hub runs it with; a snapshot without the list did not look.
  const json* missing = json_at(env.report, {"ffmpeg", "missing"});
  const bool listed = missing != nullptr && missing->is_array();
  const bool lacks = listed && !missing->empty();
  // On Linux the system's ffmpeg is the one the hub runs, so a complete one is as good as a bundled one.
  const bool system_complete = kSystemFfmpegIsTheHubs && source == "system" && listed && !lacks;
  // The failures are tested first, so a bundled ffmpeg with an entry in its missing list still
  // fails. A system one with drawtext passes only with an empty list and where
  // kSystemFfmpegIsTheHubs holds; with no list at all it gives "warn".
  const char* result = !drawtext || source == "none" || lacks   ? "fail"
                       : source == "bundled" || system_complete ? "pass"
                                                                : "warn";
  auto item = selfcheck_result("ffmpeg", result, true, "lumetra");
  item.detail = source;
  return item;
}

SelfCheckItem check_pdfium(const env::EnvSnapshot& env) {
  return selfcheck_result("pdfium", json_true_at(env.report, {"pdfium", "present"}) ? "pass" : "fail", true,
                          "printing");
}

SelfCheckItem check_python_sidecar(const config::HubConfig& config, const env::EnvSnapshot& env) {
  // All three facts must be true: a sidecar that is present but lacks numpy or scipy fails just
  // like an absent one.
  const bool ready = json_true_at(env.report, {"python_sidecar", "present"}) &&
                     json_true_at(env.report, {"python_sidecar", "numpy"}) &&
                     json_true_at(env.report, {"python_sidecar", "scipy"});
  return selfcheck_result("python_sidecar", ready ? "pass" : "fail", dimensioning_applies(config), "dimensioning");
}

SelfCheckItem check_clock(const env::EnvSnapshot& env) {
  const json* measured = json_at(env.report, {"clock_offset_ms"});
  if (measured == nullptr) {
    // Never measured (not paired, or offline): unknown, which is no fault of the clock.
    auto item = selfcheck_result("clock", "na", false, "global");
    const json* why = json_at(env.report, {"clock_unmeasured"});
    item.detail = why != nullptr && why->is_string() ? "unmeasured:" + why->get<std::string>() : "unmeasured";
    return item;
  }
  const auto offset = json_i64(measured);
  // The key is there but holds no signed 64-bit integer, for example 1.5 or null: the row warns
  // without a detail.
  if (!offset) return selfcheck_result("clock", "warn", true, "global");
  // The magnitude in unsigned arithmetic: the most negative offset has no positive counterpart.
  const std::uint64_t magnitude =
      *offset < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(*offset) : static_cast<std::uint64_t>(*offset);
  // The limits are exclusive: an offset of exactly kClockPassLimitMs already warns, and one of
  // exactly kClockWarnLimitMs fails. The sign plays no part in the grade.
  const char* result = magnitude < static_cast<std::uint64_t>(kClockPassLimitMs)   ? "pass"
                       : magnitude < static_cast<std::uint64_t>(kClockWarnLimitMs) ? "warn"
                                                                                   : "fail";
  auto item = selfcheck_result("clock", result, true, "global");
  // An offset of -1500 ms shows as "-1s" and one of -900 ms as "0s", so the detail can read zero
  // for a small offset.
  item.detail = fmt::format("{}s", *offset / 1000);  // division truncates toward zero
  return item;
}

boost::asio::awaitable<SelfCheckItem> check_storage(const config::HubConfig& config, const env::EnvSnapshot& env) {
  // Everything read from the arguments is taken before the first suspension.
  std::filesystem::path folder = config::lumetra_data_dir(config.lumetra);
  const auto free_bytes = json_u64_at(env.report, {"storage", "recordings_free_bytes"});
  const auto total_bytes = json_u64_at(env.report, {"storage", "recordings_total_bytes"});

  // Stays false unless the probe reports success, so an empty folder path and an exception from
  // the pool both end as "not_writable".
  bool writable = false;
  // Without a configuration folder there is no recordings folder (never the working folder).
  if (!folder.empty()) {
    try {
      // The lambda holds its own copy of the path, so the blocking work does not depend on this
      // coroutine's frame.
      writable = co_await runtime::run_blocking([folder] { return ws::write_self_check_probe(folder); });
    } catch (...) {
      writable = false;
    }
  }
  if (!writable) {
    auto item = selfcheck_result("storage", "fail", true, "lumetra");
    item.detail = "not_writable";
    co_return item;
  }
  // The folder can be written but its space is unknown, which is neither a pass nor a failure.
  // Both figures are needed, as the threshold comes from the total.
  if (!free_bytes || !total_bytes) co_return selfcheck_result("storage", "warn", true, "lumetra");
  auto item = selfcheck_result("storage", std::string(grade_free_space(*free_bytes, *total_bytes)), true, "lumetra");
  item.detail = std::to_string(*free_bytes);
  co_return item;
}

SelfCheckItem check_local_state() {
  const auto folder = config::config_dir();
  // No configuration folder and a folder that refuses the probe share one detail. The test comes
  // first, so the files are only looked at in a folder that can be written.
  if (!folder || !ws::write_self_check_probe(*folder)) {
    auto item = selfcheck_result("local_state", "fail", true, "global");
    item.detail = "dir_not_writable";
    return item;
  }
  // The first bad file ends the check, so if both are broken only config.toml is named.
  for (const char* name : {"config.toml", "bindings.toml"}) {
    const std::filesystem::path path = *folder / name;
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) continue;  // missing or not to be queried: skipped
    const auto text = read_file_bytes(path);
    // A file that exists but cannot be read is reported like one that does not parse.
    if (!text || !codec::TomlDocument::parse(*text)) {
      auto item = selfcheck_result("local_state", "fail", true, "global");
      item.detail = fmt::format("unparsable:{}", name);
      return item;
    }
  }
  return selfcheck_result("local_state", "pass", true, "global");
}

namespace {

// Keeps empty parts, so field positions stay right: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part. The parts are views into `text`.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole text must be a decimal number that fits 32 bits; "", "-1", "12x" and "4294967296" give
// no value.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// hidepid of the /proc mount on top (the last line naming it), and its exempt group.
struct ProcMount {
  bool hides = false;
  std::optional<std::uint32_t> exempt_gid;
};

// Example: in "22 1 0:21 / /proc rw - proc proc rw,hidepid=2,gid=30" field 4 is the mount point,
// the field after "-" is the type and the third after it holds the options. The result is hides =
// true with exempt group 30.
ProcMount proc_mount(std::string_view mountinfo) {
  ProcMount found;
  for (const std::string_view raw : split_on(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = split_on(raw, ' ');
    if (fields.size() < 5 || fields[4] != "/proc") continue;
    // The number of fields before the "-" varies from line to line, so the type and options are
    // found relative to it and not by a fixed index.
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (dash == fields.end() || fields.end() - dash < 4 || dash[1] != "proc") continue;
    ProcMount mount;
    for (const std::string_view option : split_on(dash[3], ',')) {
      if (option.starts_with("hidepid=")) {
        const std::string_view value = option.substr(8);
        // Every value but "0" and "off" counts as hiding; without the option the mount hides
        // nothing.
        mount.hides = value != "0" && value != "off";
      } else if (option.starts_with("gid=")) {
        mount.exempt_gid = parse_id(option.substr(4));
      }
    }
    // A later /proc line replaces the earlier result as a whole, so no option of a covered mount
    // carries over.
    found = mount;
  }
  return found;
}

// Whether a process of another uid than root and `self` shows in /proc.
bool other_uid_runs(const std::filesystem::path& proc, std::uint32_t self) {
  std::error_code ec;
  // If the folder cannot be opened, the iterator starts at its end and the result is false.
  for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names made of digits are processes; entries such as "self" or "meminfo" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info{};
    if (::stat(entry.path().c_str(), &info) != 0) continue;  // ended meanwhile
    if (info.st_uid != 0 && info.st_uid != self) return true;
  }
  return false;
}

}  // namespace

// Starts from "pass" and lowers it to "warn" when some account other than root and `self` could
// see this user's processes; it never gives "fail". Accounts come from passwd, and the mount's
// hidepid and exempt group decide what they can see. Without secret commands there is nothing to
// expose, so no file is read.
SelfCheckItem check_process_privacy(const ProcessPrivacyFiles& files, std::uint32_t self, bool secrets_configured) {
  auto item = selfcheck_result("process_privacy", "pass", true, "global");
  if (!secrets_configured) {
    item.detail = "no_secret_commands";
    return item;
  }
  const auto mountinfo = read_file_bytes(files.mountinfo);
  // An unreadable mountinfo counts as a mount that hides nothing, so doubt leans towards the
  // warning.
  const ProcMount mount = mountinfo ? proc_mount(*mountinfo) : ProcMount{};
  const auto passwd = read_file_bytes(files.passwd);
  // Without passwd there are no accounts to judge, so the mount alone decides.
  bool exposed = !passwd && !mount.hides;
  if (passwd) {
    std::vector<std::string_view> exempt_members;
    // exempt_members holds views into this text, so it must live until the passwd loop is done.
    std::optional<std::string> groups;
    if (mount.hides && mount.exempt_gid) {
      if (auto text = read_file_bytes(files.group)) groups = std::move(*text);
    }
    if (groups) {
      for (const std::string_view line : split_on(*groups, '\n')) {
        const std::vector<std::string_view> fields = split_on(line, ':');
        // A group id that does not parse gives no value and cannot equal the exempt group, which
        // is known to be set here.
        if (fields.size() >= 4 && parse_id(fields[2]) == mount.exempt_gid) exempt_members = split_on(fields[3], ',');
      }
    }
    for (const std::string_view line : split_on(*passwd, '\n')) {
      const std::vector<std::string_view> fields = split_on(line, ':');
      // Passes over blank and incomplete lines, such as the empty part after the final newline.
      if (fields.size() < 7) continue;
      const auto uid = parse_id(fields[2]);
      // Whatever its shell: a service account that runs code reads /proc as well as a person.
      if (!uid || *uid == 0 || *uid == self) continue;
      // An account is exempt through its primary group or by being named in the group's member
      // list. With hidepid=2 and gid=30, "svc:x:1001:30::/srv:/bin/sh" still sees /proc and
      // triggers the warning; with primary group 100 and no membership it does not.
      const bool exempt = mount.exempt_gid &&
                          (parse_id(fields[3]) == mount.exempt_gid ||
                           std::find(exempt_members.begin(), exempt_members.end(), fields[0]) != exempt_members.end());
      if (!mount.hides || exempt) {
        exposed = true;
        break;
      }
    }
  }
  // Catches a running uid that has no passwd line. It is needed only when the mount hides nothing
  // and the accounts showed no exposure.
  if (!exposed && !mount.hides) exposed = other_uid_runs(files.proc, self);
  if (exposed) {
    item.result = "warn";
    item.detail = "proc_visible";
  }
  return item;
}

}  // namespace corvane::selfcheck
