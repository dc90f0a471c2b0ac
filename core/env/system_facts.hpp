#pragma once
// Facts about the computer the hub runs on: operating system, processor load, memory, host name
// and the free space of a folder's volume, read from /proc, /etc/os-release, uname, statvfs and
// gethostname. Nothing is cached; every call reads again. Outside programs run through
// run_hidden_command, which always has a time-out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::env {

inline constexpr std::chrono::milliseconds kHiddenCommandTimeout{10'000};

// How a hidden run ended: the exit code (none when a signal ended it) and the decoded standard output.
struct HiddenRun {
  std::optional<int> exit_code;
  std::string output;
};

// Runs `program` (a bare name is searched on PATH, a path with "/" is used as it is) with `args`:
// standard input closed, standard output captured (capped at 1 MiB) and decoded with each invalid
// UTF-8 sequence replaced by U+FFFD, standard error dropped. Nothing when the program cannot start
// or is still running at the time-out (then it and its process group are killed and reaped).
// Blocks the calling thread.
std::optional<HiddenRun> run_hidden(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout = kHiddenCommandTimeout);

// run_hidden's output when the program exited with 0.
std::optional<std::string> run_hidden_command(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout = kHiddenCommandTimeout);

struct UnameFacts {
  std::string release;  // kernel release, e.g. "6.1.0-18-amd64"
  std::string machine;  // e.g. "x86_64"
};

// Where the facts come from. Tests point `root` at a fixture tree holding proc/stat,
// proc/meminfo and etc/os-release, and give `uname`.
struct FactSource {
  std::filesystem::path root = "/";
  std::optional<UnameFacts> uname;  // the kernel's own when unset
  std::chrono::milliseconds cpu_sample_gap{250};
};

struct OsFacts {
  std::string name = "Linux";
  std::string version;                // kernel release; empty when unknown
  std::string description = "Linux";  // PRETTY_NAME of os-release, else "Linux"
  std::optional<std::string> build;   // VERSION_ID of os-release
  std::string machine;                // uname machine
};

struct SystemFacts {
  std::string hostname;
  std::string os;          // OsFacts::name
  std::string os_version;  // OsFacts::version
  std::optional<float> cpu_percent;
  std::optional<std::uint64_t> mem_used_bytes;  // both memory values or neither
  std::optional<std::uint64_t> mem_total_bytes;
};

struct MemoryFacts {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct StorageSpace {
  std::uint64_t free_bytes = 0;  // available to unprivileged users
  std::uint64_t total_bytes = 0;
};

OsFacts os_facts(const FactSource& source = {});

// "Linux " + kernel release, or "Linux" alone when the release is unknown.
std::string os_version_text(const FactSource& source = {});

// Samples /proc/stat twice, `cpu_sample_gap` apart (the calling thread sleeps meanwhile).
SystemFacts collect_system_facts(const FactSource& source = {});

// Whether the kernel is new enough for the hub's child containment (pidfd): release 5.3 or later.
bool os_baseline_ok(std::string_view kernel_release);

// Load in percent between two /proc/stat texts, from their aggregate "cpu" lines; nothing when a
// line is missing or no time passed.
std::optional<float> cpu_percent_between(std::string_view stat_before, std::string_view stat_after);

// MemTotal and MemAvailable of a /proc/meminfo text (kB); nothing unless both read.
std::optional<MemoryFacts> parse_meminfo(std::string_view text);

// A variable of an os-release text, unquoted; nothing when absent.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// The host name: the first of COMPUTERNAME, HOSTNAME (each trimmed, when not empty) and the
// system's host name (trimmed, when not empty), else "hub".
std::string choose_host_name(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                             const std::optional<std::string>& system_name);
std::string computer_host_name();

// The volume holding `folder`, or its nearest existing parent ("/" for an empty text).
std::optional<StorageSpace> storage_space(const std::filesystem::path& folder);

}  // namespace corvane::env
