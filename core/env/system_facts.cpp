/*
 * Collects facts about the machine and runs outside programs with a time limit. The parsers for
 * processor times, memory and os-release work on text alone; os_facts and collect_system_facts
 * read the files below FactSource::root and hand the contents to them. A fact that cannot be read
 * leaves its field empty or at its default, and the others are still filled in. run_hidden and
 * run_hidden_command stand apart: no fact here is obtained by starting a program.
 */
#include "core/env/system_facts.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"

namespace corvane::env {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHiddenOutputCap = std::size_t{1} << 20;
constexpr std::size_t kFactFileCap = std::size_t{1} << 20;

// A small system file, decoded; nothing when it cannot be read.
std::optional<std::string> read_fact_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  // Cut before decoding, so a UTF-8 sequence split by the cut is still repaired by to_valid_utf8.
  if (bytes->size() > kFactFileCap) bytes->resize(kFactFileCap);
  return text::to_valid_utf8(*bytes);
}

UnameFacts kernel_uname() {
  struct utsname u{};
  // A failed call gives empty strings, which os_version_text shows as the system name alone.
  if (::uname(&u) != 0) return {};
  return {text::to_valid_utf8(u.release), text::to_valid_utf8(u.machine)};
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  // Only a truly empty value is dropped; one made of blanks is kept, unlike in trimmed_non_empty.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto t = text::trim_white(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // A value with invalid UTF-8 is repaired and used, whereas env_utf8 treats it as unset.
  return text::to_valid_utf8(v);
}

// The aggregate "cpu" line as (busy + idle, idle) jiffies.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cpu_times(std::string_view stat) {
  for (auto line : text::lines(stat)) {
    const auto words = text::words(line);
    // The whole first word must match, which skips the per-core lines "cpu0", "cpu1" and so on.
    // For "cpu 100 0 50 800 50 0 0 0" the result is (1000, 850).
    if (words.empty() || words[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    std::uint64_t total = 0, idle = 0;
    // Stopping at eight fields leaves out the guest columns, which would count that time twice.
    const std::size_t n = std::min<std::size_t>(words.size() - 1, 8);
    // Fewer than four numbers means there is no idle column, so no load can be worked out.
    if (n < 4) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = text::parse_u64(words[i + 1]);
      if (!v) return std::nullopt;
      total += *v;
      // Index 3 is idle and 4 is iowait; waiting for a disk counts as idle time.
      if (i == 3 || i == 4) idle += *v;
    }
    return std::pair{total, idle};
  }
  return std::nullopt;
}

// "a\"b" style unquoting of one os-release value.
std::string os_release_unquote(std::string_view v) {
  v = text::trim_white(v);
  if (v.size() >= 1 && v.front() == '\'') {
    v.remove_prefix(1);
    // Nothing is an escape inside single quotes. Without a closing quote, find returns npos and
    // the rest of the text is taken.
    return std::string(v.substr(0, v.find('\'')));
  }
  if (v.size() >= 1 && v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') break;
      // A backslash is dropped only before one of these four characters; before any other, or at
      // the very end, it stays in the value.
      if (c == '\\' && i + 1 < v.size() && std::string_view("\\\"$`").find(v[i + 1]) != std::string_view::npos) {
        out += v[++i];
        continue;
      }
      out += c;
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::optional<HiddenRun> run_hidden(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
  if (program.empty()) return std::nullopt;
  platform::Command command;
  command.program = program;
  command.args = args;
  // A program that asks for input meets end of file at once instead of waiting until the time-out.
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::capture(kHiddenOutputCap);
  command.std_err = platform::Output::discard();
  auto result = platform::run(command, timeout);
  // Output captured before a time-out is discarded, so callers never see a partial result.
  if (!result || result->timed_out) return std::nullopt;
  return HiddenRun{result->status.code, std::move(result->std_out)};
}

std::optional<std::string> run_hidden_command(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout) {
  auto run = run_hidden(program, args, timeout);
  // An empty exit code also compares unequal to 0, so a program ended by a signal is refused here
  // too.
  if (!run || run->exit_code != 0) return std::nullopt;
  return std::move(run->output);
}

bool os_baseline_ok(std::string_view kernel_release) {
  if (kernel_release.empty() || kernel_release.front() < '0' || kernel_release.front() > '9') return false;
  const auto groups = text::version_number_groups(kernel_release);
  // groups[0] is read without a size check and relies on the leading digit tested above. "5.2.21"
  // fails, "5.3" passes, and a lone "5" counts as 5.0 and fails.
  const std::uint64_t major = groups[0];
  const std::uint64_t minor = groups.size() > 1 ? groups[1] : 0;
  return major > 5 || (major == 5 && minor >= 3);
}

std::optional<float> cpu_percent_between(std::string_view stat_before, std::string_view stat_after) {
  const auto a = cpu_times(stat_before);
  const auto b = cpu_times(stat_after);
  // The counters are unsigned, so a fall between the samples would wrap to a huge difference;
  // equal totals would divide by zero.
  if (!a || !b || b->first <= a->first || b->second < a->second) return std::nullopt;
  const double total = static_cast<double>(b->first - a->first);
  const double idle = static_cast<double>(b->second - a->second);
  // From (1000, 850) to (1200, 1000) total grows by 200 and idle by 150, which gives 25 percent.
  // The clamp covers idle growing more than the total, possible when another counter falls.
  const double busy = std::clamp((total - idle) / total * 100.0, 0.0, 100.0);
  return static_cast<float>(busy);
}

std::optional<MemoryFacts> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total_kb, available_kb;
  bool total_seen = false, available_seen = false;
  for (auto line : text::lines(text)) {
    const auto words = text::words(line);
    if (words.empty()) continue;
    const auto value = words.size() >= 2 ? text::parse_u64(words[1]) : std::nullopt;
    if (words[0] == "MemTotal:") {
      total_seen = true;
      total_kb = value;
    } else if (words[0] == "MemAvailable:") {
      available_seen = true;
      available_kb = value;
    }
  }
  if (!total_seen || !available_seen || !total_kb || !available_kb) return std::nullopt;
  // Tested before multiplying, since kB times 1024 could overflow 64 bits.
  if (*total_kb > UINT64_MAX / 1024 || *available_kb > UINT64_MAX / 1024) return std::nullopt;
  const std::uint64_t total = *total_kb * 1024;
  const std::uint64_t available = *available_kb * 1024;
  // Available above total gives 0 used instead of wrapping. With 8000 kB total and 6000 kB
  // available, 2048000 bytes are used.
  return MemoryFacts{available > total ? 0 : total - available, total};
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  for (auto line : text::lines(text)) {
    line = text::trim_white(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    // The loop goes on after a match, so the last assignment of a key wins, as it would in a
    // shell.
    value = os_release_unquote(line.substr(eq + 1));
  }
  return value;
}

OsFacts os_facts(const FactSource& source) {
  OsFacts facts;
  const UnameFacts u = source.uname ? *source.uname : kernel_uname();
  facts.version = std::string(text::trim_white(u.release));
  facts.machine = u.machine;
  // The joined paths have no leading "/": appending an absolute path would discard `root`. The
  // second file is tried only when the first cannot be read, not when it merely lacks a key.
  auto release = read_fact_file(source.root / "etc/os-release");
  if (!release) release = read_fact_file(source.root / "usr/lib/os-release");
  if (release) {
    if (auto pretty = trimmed_non_empty(os_release_value(*release, "PRETTY_NAME"))) facts.description = *pretty;
    facts.build = non_empty(os_release_value(*release, "VERSION_ID"));
  }
  return facts;
}

std::string os_version_text(const FactSource& source) {
  const auto facts = os_facts(source);
  return facts.version.empty() ? facts.name : facts.name + " " + facts.version;
}

SystemFacts collect_system_facts(const FactSource& source) {
  SystemFacts out;
  const auto os = os_facts(source);
  out.os = os.name;
  out.os_version = os.version;

  const auto stat_path = source.root / "proc/stat";
  const auto before = read_fact_file(stat_path);
  if (before) {
    // No processor time is reported if the counters did not move, as with a fixed proc/stat in a
    // test tree.
    if (source.cpu_sample_gap.count() > 0) std::this_thread::sleep_for(source.cpu_sample_gap);
    if (const auto after = read_fact_file(stat_path)) out.cpu_percent = cpu_percent_between(*before, *after);
  }

  if (const auto meminfo = read_fact_file(source.root / "proc/meminfo")) {
    if (const auto mem = parse_meminfo(*meminfo)) {
      out.mem_used_bytes = mem->used_bytes;
      out.mem_total_bytes = mem->total_bytes;
    }
  }

  // Taken from the environment and gethostname, so `source` has no influence on it.
  out.hostname = computer_host_name();
  return out;
}

std::string choose_host_name(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                             const std::optional<std::string>& system_name) {
  for (const auto* candidate : {&computername, &hostname, &system_name}) {
    // Blank candidates fall through: with COMPUTERNAME "  " and HOSTNAME " box " the result is
    // "box".
    if (auto t = trimmed_non_empty(*candidate)) return *t;
  }
  return "hub";
}

std::string computer_host_name() {
  std::optional<std::string> system_name;
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) == 0) system_name = text::to_valid_utf8(buf.data());
  return choose_host_name(env_text("COMPUTERNAME"), env_text("HOSTNAME"), system_name);
}

std::optional<StorageSpace> storage_space(const fs::path& folder) {
  std::error_code ec;
  fs::path at = folder.empty() ? fs::path("/") : fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  at = at.lexically_normal();
  // The nearest folder that exists: the recordings folder may not have been made yet.
  while (!fs::exists(at, ec)) {
    // The parent of "/" is "/" itself, so without this exit the loop would never end there. For
    // "/data/rec/today" with only "/data" present, it climbs two steps.
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  struct statvfs st{};
  if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize, not f_bsize: 1000 available blocks of 4096 bytes
  // are 4096000 bytes.
  const auto unit = static_cast<std::uint64_t>(st.f_frsize);
  return StorageSpace{static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

}  // namespace corvane::env
