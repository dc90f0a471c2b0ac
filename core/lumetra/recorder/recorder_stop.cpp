/*
 * Ends a camera's recorder and decides from the child's own state, not from the task's report,
 * whether the camera is free. stop_recorder aborts the task, kills a surviving child and either
 * clears the runtime's books or records a debt there. settle_release_debt takes up that debt later
 * and makes one kill attempt per call. The two share no state but the LumetraRuntime and the
 * process registry, which is why both unregister a child only after it is seen gone.
 */
#include "core/lumetra/recorder/recorder_stop.hpp"

#include <optional>
#include <string_view>

#include <sys/types.h>

#include <fmt/core.h>

#include "core/base/debug_text.hpp"
#include "core/lumetra/segments/capture_record.hpp"
#include "core/lumetra/shared_state/runtime.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/timers.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};
constexpr std::string_view kChainStep = "camera_release";

class RegistryOps final : public ProcessOps {
 public:
  bool process_alive(std::uint32_t pid) const override { return platform::process_alive(as_pid(pid)); }
  bool kill_process(std::uint32_t pid) const override { return platform::kill_process(as_pid(pid)); }
  void unregister_child_pid(std::uint32_t pid) const override { platform::unregister_capture_process(as_pid(pid)); }

 private:
  // A pid beyond pid_t's range turns negative, which the registry never holds.
  static pid_t as_pid(std::uint32_t pid) { return static_cast<pid_t>(pid); }
};

// The options only borrow the pointer, so a ProcessOps passed in must outlive the coroutine that
// uses it.
const ProcessOps& ops_of(const ReleaseOptions& options) {
  return options.process ? *options.process : capture_registry_ops();
}

// Kills `pid` and checks for its death; {kill issued, death confirmed}.
struct KillOutcome {
  bool issued = false;
  bool confirmed = false;
};
asio::awaitable<KillOutcome> kill_and_confirm(const ProcessOps& ops, std::uint32_t pid, const ReleaseOptions& options) {
  KillOutcome outcome;
  outcome.issued = ops.kill_process(pid);
  // The first check follows the kill at once and no pause follows the last: 20 checks 100 ms apart
  // take about 1.9 s. With death_checks at 0 the death stays unconfirmed.
  for (std::uint32_t check = 1; check <= options.death_checks; ++check) {
    if (!ops.process_alive(pid)) {
      outcome.confirmed = true;
      break;
    }
    if (check < options.death_checks) co_await runtime::pause_for(options.death_check_interval);
  }
  co_return outcome;
}

// The removal rule of the capture record, off the runtime thread.
asio::awaitable<void> remove_record_naming(fs::path segments_dir, std::uint32_t pid) {
  co_await runtime::run_blocking([&] { remove_capture_pid_record_naming(segments_dir, pid); });
}

}  // namespace

const ProcessOps& capture_registry_ops() {
  static const RegistryOps ops;
  return ops;
}

asio::awaitable<bool> stop_recorder(fs::path segments_dir, std::string ctx, runtime::TaskHandle task,
                                    std::shared_ptr<LumetraRuntime> runtime, logging::ChainContext chain,
                                    ReleaseOptions options) {
  const ProcessOps& ops = ops_of(options);
  // Read before the abort, because the recorder task clears the pid itself when it sees its child
  // end, and a later read could find nothing left to check.
  const std::optional<std::uint32_t> pid = co_await runtime->recorder_pid();
  task.abort();
  const bool task_ended = co_await task.wait_ended(options.task_wait);

  std::optional<std::string> unconfirmed;  // the sub-reason of a release that is not confirmed
  if (pid) {
    // With a known pid the child alone decides: a task that overran its wait still counts as
    // released if the child is gone. Without a pid, the task's end is the only evidence.
    if (ops.process_alive(*pid)) {
      const KillOutcome kill = co_await kill_and_confirm(ops, *pid, options);
      kLog.warn("lumetra: 停机确证（{}）采集 pid {} 未随任务退出，直杀发出＝{}，确证死亡＝{}", ctx, *pid, kill.issued,
                kill.confirmed);
      if (!kill.confirmed) unconfirmed = task_ended ? "kill_unconfirmed" : "task_stop_timeout";
    }
  } else if (!task_ended) {
    unconfirmed = "task_stop_timeout";
  }

  if (unconfirmed) {
    co_await runtime->record_release_failure(*unconfirmed, pid);
    const std::string pid_text = pid ? std::to_string(*pid) : std::string("-");
    logging::log_chain_step(
        kChainStep, chain, std::nullopt, "fail", "camera_release_failed",
        fmt::format("停机释放未确证（ctx={}，子因 {}，pid {}），已落释放欠账", ctx, *unconfirmed, pid_text));
    kLog.error(
        "lumetra: 停机释放未确证（{}，子因 {}，pid {}），已落释放欠账——状态将如实上报 camera_release_failed，监督层持续补杀",
        ctx, *unconfirmed, debug_optional_number(pid));
    co_return false;
  }

  if (pid) {
    // This must wait for the confirmed death, since the registry answers alive checks and kills
    // only for children it holds.
    ops.unregister_child_pid(*pid);
    // Cleared only if it still names this child, so a pid stored since by another recorder
    // survives.
    co_await runtime->clear_recorder_pid_if(*pid);
    co_await remove_record_naming(segments_dir, *pid);
  }

  // An older debt is cleared with this release unless it names another process that still lives.
  const std::optional<ReleaseFailure> debt = co_await runtime->release_failure();
  // If the debt names pid 410 and this stop released pid 522, the debt stays while 410 lives. A
  // debt without a pid is cleared here, which settle_release_debt cannot do.
  if (!debt || !debt->pid || debt->pid == pid || !ops.process_alive(*debt->pid)) {
    co_await runtime->clear_release_failure();
  } else {
    kLog.warn(
        "lumetra: 本次停机释放已确证（ctx={}），但账面遗留跨代释放欠账（pid {}）仍存活，保留欠账待监督补杀续追，不随本次确证误清",
        ctx, debug_optional_number(debt->pid));
  }

  logging::log_chain_step(kChainStep, chain, std::nullopt, "ok", std::nullopt,
                          fmt::format("停机释放已确证（ctx={}）", ctx));
  co_return true;
}

asio::awaitable<bool> settle_release_debt(std::shared_ptr<LumetraRuntime> runtime, fs::path segments_dir,
                                          logging::ChainContext chain, ReleaseOptions options) {
  const ProcessOps& ops = ops_of(options);
  const std::optional<ReleaseFailure> debt = co_await runtime->release_failure();
  if (!debt) co_return true;
  // Without a pid there is no process to check or kill, so the debt waits for a confirmed stop.
  if (!debt->pid) co_return false;
  const std::uint32_t pid = *debt->pid;

  if (ops.process_alive(pid)) {
    const bool issued = ops.kill_process(pid);
    // Replaces the debt's earlier sub-reason, so one recorded as "task_stop_timeout" reads
    // "kill_unconfirmed" after this round.
    co_await runtime->record_release_failure("kill_unconfirmed", pid);
    // debt is the copy read before this round was recorded, hence the + 1.
    kLog.warn("lumetra: 释放欠账补杀（pid {}，直杀发出＝{}，第 {} 次尝试）", pid, issued, debt->count + 1);
    co_return false;
  }

  ops.unregister_child_pid(pid);
  co_await remove_record_naming(segments_dir, pid);
  // The debt is cleared last: if the task is cancelled during the file work above, the next round
  // still finds the debt and repeats the clean-up.
  co_await runtime->clear_release_failure();
  logging::log_chain_step(kChainStep, chain, std::nullopt, "ok", std::nullopt,
                          fmt::format("释放欠账补杀后确证销账（pid {}）", pid));
  kLog.info("lumetra: 释放欠账已确证销账（pid {} 确认退出）", pid);
  co_return true;
}

}  // namespace corvane::lumetra
