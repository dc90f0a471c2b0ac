#pragma once
// The measuring helper, an outside Python program ("sidecar_main.py"), run once per measuring step:
// found in the configured `sidecar_dir` or beside the program, started by the configured
// interpreter with an argument vector (never a shell), its folder as working folder and standard
// input at end of file, and turned into one JSON reply or the user's failure text.
//
// The helper is contained like every child (own process group, dies with the hub) and is killed with
// its group when the time limit passes, when an output stream passes its cap, or when the awaiting
// operation is cancelled (terminal cancellation through the coroutine's cancellation slot). It is
// always reaped before the runner returns.
//
// Threading: a coroutine on any task runtime; the wait runs on the blocking pool. Takes no lock.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/config/dimensioning_section.hpp"

namespace corvane::dimensioning {

inline constexpr std::chrono::milliseconds kSidecarTimeLimit{120'000};
// Evidence pictures ride in the reply, so standard output gets room; standard error is for one line.
inline constexpr std::size_t kSidecarStdoutCap = std::size_t{64} << 20;
inline constexpr std::size_t kSidecarStderrCap = std::size_t{1} << 20;

// Where the runner looks for the script and what it allows a run (tests shorten the limits).
struct SidecarOptions {
  // Folder of the running program, for the default script folders; none: from /proc/self/exe.
  std::optional<std::filesystem::path> program_folder;
  std::chrono::milliseconds time_limit = kSidecarTimeLimit;
  std::size_t stdout_cap = kSidecarStdoutCap;
  std::size_t stderr_cap = kSidecarStderrCap;
};

// Runs "<python> <folder>/sidecar_main.py <args...>" and gives the reply document (the last line of
// standard output on exit 0). Failures:
//   "未找到量方 sidecar 脚本（sidecar_main.py）：…"       no folder holds the script
//   "量方 sidecar 脚本不存在（<script path>）：…"          the configured folder lacks it
//   "量方 sidecar 启动失败（<python>）：<system text>"     start or wait failure
//   "量方计算超时（120s），请重试或检查点云大小"            time limit (whatever limit was set)
//   "量方 sidecar 输出过大（超过 <n> MiB），已终止"        an output stream passed its cap
//   "量方计算已取消，sidecar 已终止"                        the awaiting operation was cancelled
//   and the texts of records::dim::take_reply for the reply itself.
boost::asio::awaitable<Result<nlohmann::json>> run_dimensioning_sidecar(config::DimensioningSection section,
                                                                        std::vector<std::string> args,
                                                                        SidecarOptions options = {});

}  // namespace corvane::dimensioning
