/*
 * Starts the measuring helper as a child process, waits for it on the blocking pool and turns the
 * way it ended into a JSON reply or one failure text. The script is located first, then the
 * process is spawned, and during the wait a cancellation handler can kill the process group from
 * outside. Coroutine, wait and handler share the child, and a stop flag tells the coroutine that
 * the handler has fired. The possible causes are tested in a fixed order afterwards, because a
 * killed helper would otherwise read as an ordinary failed exit.
 */
#include "core/dimensioning/point_clouds/sidecar_runner.hpp"

#include <atomic>
#include <csignal>
#include <memory>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/dimensioning/rules/measure_gates.hpp"
#include "core/dimensioning/rules/measure_prep.hpp"
#include "core/platform/process.hpp"
#include "core/records/sidecar_reply.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::dimensioning {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kNoScript =
    "未找到量方 sidecar 脚本（sidecar_main.py）：请确认 Hub 安装完整，或在 [dimensioning] 配置 sidecar_dir";
constexpr const char* kTimedOut = "量方计算超时（120s），请重试或检查点云大小";
constexpr const char* kCancelled = "量方计算已取消，sidecar 已终止";

std::string start_failed(const std::string& python, const std::string& reason) {
  return "量方 sidecar 启动失败（" + python + "）：" + reason;
}

// The cap is given in bytes and shown in MiB: 67108864 becomes 64.
std::string too_large(std::size_t cap) {
  return "量方 sidecar 输出过大（超过 " + option_number_text(static_cast<double>(cap) / (1024.0 * 1024.0)) +
         " MiB），已终止";
}

// How the wait ended.
struct Waited {
  std::optional<Error> error;
  platform::ExitStatus status;
  bool timed_out = false;
};

}  // namespace

asio::awaitable<Result<nlohmann::json>> run_dimensioning_sidecar(config::DimensioningSection section,
                                                                 std::vector<std::string> args,
                                                                 SidecarOptions options) {
  const auto found =
      options.program_folder ? sidecar_script_dir(section, options.program_folder) : sidecar_script_dir(section);
  if (!found) co_return fail(kNoScript);
  // A relative `sidecar_dir` counts from the hub's working folder, also for the helper, which runs
  // in the script folder.
  std::error_code ec;
  fs::path folder = fs::absolute(*found, ec);
  if (ec) folder = *found;
  const fs::path script = folder / kSidecarScriptName;
  struct stat st{};
  // Looking for the script before the start gives a message that names its path, instead of a
  // failure from the interpreter.
  if (::stat(script.c_str(), &st) != 0) {
    co_return fail("量方 sidecar 脚本不存在（" + script.string() +
                   "）：请确认 Hub 安装完整，或修正 [dimensioning] sidecar_dir 配置");
  }

  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // A cancellation that has already come in ends the run here, before a process exists.
  if (cancel.cancelled() != asio::cancellation_type::none) co_return fail(kCancelled);

  platform::Command command;
  command.program = section.python;
  command.args.reserve(args.size() + 1);
  // The interpreter takes its first argument as the script, so the path has to precede the
  // helper's own arguments.
  command.args.push_back(script.string());
  for (auto& arg : args) command.args.push_back(std::move(arg));
  command.working_dir = folder;
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::capture_or_stop(options.stdout_cap);
  command.std_err = platform::Output::capture_or_stop(options.stderr_cap);
  auto spawned = platform::spawn(command);
  if (!spawned) co_return fail(start_failed(section.python, spawned.error().cause()));
  // Shared ownership keeps the child alive for the pool thread and the cancellation handler,
  // whichever lets go last.
  auto child = std::make_shared<platform::Child>(std::move(*spawned));

  // A terminal cancellation of the awaiting operation kills the group, which ends the wait below.
  // The slot is cleared by asio when the wait completes; it is cleared here too for the early path.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before the kill, so that once the kill has ended the wait, the code below
  // already sees a cancellation.
  auto stop = [child, stopped] {
    stopped->store(true);
    (void)child->kill_tree(SIGKILL);
  };
  asio::cancellation_slot slot = cancel.slot();
  if (slot.is_connected()) {
    slot.assign([stop](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) stop();
    });
  }

  auto wait = [child, limit = options.time_limit]() -> Waited {
    Waited out;
    // The wait has three outcomes: an error, an empty optional when the limit passed first, or an
    // exit status.
    auto ended = child->wait_for(limit);
    if (ended && !*ended) {
      out.timed_out = true;
      (void)child->kill_tree(SIGKILL);
      // The second wait collects the killed process. If it fails too, error is set beside
      // timed_out, and the timeout is what gets reported.
      ended = child->wait_for(platform::kDefaultTimeout);
    }
    if (!ended) {
      out.error = ended.error();
    } else if (*ended) {
      out.status = **ended;
    } else {
      out.error = Error{"the killed helper did not end"};
    }
    return out;
  };
  Waited waited;
  bool aborted = false;
  try {
    waited = co_await runtime::run_blocking(std::move(wait));
  } catch (const boost::system::system_error&) {
    // Cancelled before the wait could start: the helper is killed and reaped when `child` goes.
    aborted = true;
  }
  if (slot.is_connected()) slot.clear();
  if (aborted) {
    stop();
    co_return fail(kCancelled);
  }

  // When several causes apply, the first one tested wins: a cancelled run that also timed out
  // reports the cancellation.
  if (stopped->load()) co_return fail(kCancelled);
  if (waited.timed_out) co_return fail(kTimedOut);
  if (child->stopped_at_cap()) {
    co_return fail(too_large(child->stdout_truncated() ? options.stdout_cap : options.stderr_cap));
  }
  if (waited.error) co_return fail(start_failed(section.python, waited.error->text));
  // A helper ended by a signal counts as a failed exit, read like one.
  const int code = waited.status.code ? *waited.status.code : 128 + waited.status.signal.value_or(0);
  // For a helper ended by SIGKILL, signal 9, the code passed on is 128 + 9 = 137, the number a
  // shell would show.
  co_return records::dim::take_reply(code, child->take_stdout(), child->take_stderr());
}

}  // namespace corvane::dimensioning
