#pragma once
// The checks that judge the station's own machine from the environment snapshot, the configuration
// and small file probes: os_baseline, ffmpeg, pdfium, python_sidecar, clock, storage, local_state,
// process_privacy.
// A check never fails: every problem becomes its item's result and detail.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/config/hub_config.hpp"
#include "core/env/env_snapshot.hpp"
#include "core/records/selfcheck_report.hpp"

namespace corvane::selfcheck {

inline constexpr std::int64_t kClockPassLimitMs = 120'000;
inline constexpr std::int64_t kClockWarnLimitMs = 300'000;
inline constexpr std::uint64_t kFreeSpaceFloor = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kFreeSpaceTargetCap = std::uint64_t{10} << 30;
// Linux builds ship no ffmpeg of their own: the system's is the one the hub runs.
#if defined(__linux__)
inline constexpr bool kSystemFfmpegIsTheHubs = true;
#else
inline constexpr bool kSystemFfmpegIsTheHubs = false;
#endif

// The non-negative integer at the end of `keys` (one object level per key), or nothing.
std::optional<std::uint64_t> json_u64_at(const nlohmann::json& facts, std::initializer_list<std::string_view> keys);

// True only for a JSON true at the end of `keys`.
bool json_true_at(const nlohmann::json& facts, std::initializer_list<std::string_view> keys);

// "fail" below 2 GiB free; else "pass" from min(total / 10, 10 GiB) free up, else "warn".
std::string_view grade_free_space(std::uint64_t free_bytes, std::uint64_t total_bytes);

records::SelfCheckItem check_os_baseline(const env::EnvSnapshot& env);
records::SelfCheckItem check_ffmpeg(const env::EnvSnapshot& env);
records::SelfCheckItem check_pdfium(const env::EnvSnapshot& env);
records::SelfCheckItem check_python_sidecar(const config::HubConfig& config, const env::EnvSnapshot& env);
records::SelfCheckItem check_clock(const env::EnvSnapshot& env);
// Probes the recordings folder (created when missing) on the blocking pool. Reads its arguments
// before it first suspends.
boost::asio::awaitable<records::SelfCheckItem> check_storage(const config::HubConfig& config,
                                                             const env::EnvSnapshot& env);
// Probes the configuration folder (created when missing) and parses config.toml and bindings.toml
// there as TOML; file work on the calling thread.
records::SelfCheckItem check_local_state();

// What process_privacy reads: the accounts, the groups, this process's mount table and /proc.
struct ProcessPrivacyFiles {
  std::filesystem::path passwd = "/etc/passwd";
  std::filesystem::path group = "/etc/group";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path proc = "/proc";
};
// Some children still carry a secret on their command line (the relay token of a live push, the
// media server's logins in its push commands and in the recorder's live fork). While nothing of
// that is set up (`secrets_configured` false) the row passes with detail "no_secret_commands".
// Otherwise it is "warn" with detail "proc_visible" when an account other than root and `self`
// can read other accounts' processes in /proc: any account, a service account (www-data, nobody)
// as much as a login one. Without hidepid that is any other account of the account list or any
// other uid that runs a process (accounts of a directory service, which the files do not list,
// show there); with hidepid only the members of the group it exempts (by the group file and
// primary groups). An unreadable account list counts as other accounts, an unreadable mount table
// as no hidepid.
records::SelfCheckItem check_process_privacy(const ProcessPrivacyFiles& files, std::uint32_t self,
                                             bool secrets_configured);

}  // namespace corvane::selfcheck
