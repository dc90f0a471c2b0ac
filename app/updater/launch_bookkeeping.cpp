#include "app/updater/launch_bookkeeping.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"
#include "core/station/upgrade.hpp"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;

const logging::Logger kLog{"quillory_corvane::updater::launch"};

void clear_pending_group(UpdateState& state) {
  state.pending_version.reset();
  state.pending_from.reset();
  state.pending_since.reset();
  state.boot_attempts = 0;
  state.pending_auto = false;
}

// Takes the pending cloud command and queues its "failed" receipt.
void fail_pending_command(UpdateState& state, const std::string& running_version) {
  const auto command_id = std::exchange(state.pending_command_id, std::nullopt);
  if (!command_id) return;
  state.pending_origin.reset();
  if (const auto dir = config::config_dir()) {
    (void)station::enqueue_upgrade_receipt_in(
        *dir, *command_id, "failed", nlohmann::json{{"reason_code", "rollback_failed"}, {"version", running_version}});
  }
}

// A rollback that was launched but left this version running: the reinstall did not take.
void note_rollback_that_did_not_take(UpdateState& state, const RollbackRunner& runner) {
  if (state.rolled_back_from != runner.running_version) return;
  const std::string text = fmt::format("回滚未生效（当前仍是 v{}）", runner.running_version);
  kLog.error("{}", text);
  state.rolled_back_from.reset();
  state.last_install_failure =
      LastInstallFailure{runner.running_version, "rollback_failed", text,
                         update_time_text((runner.clock ? *runner.clock : system_clock()).wall_now())};
  fail_pending_command(state, runner.running_version);
  save_update_state(state);
}

Status automatic_rollback(UpdateState& started, const UpdaterStartupOptions& options) {
  const auto package = rollback_msi_path();
  if (!package) return std::unexpected(package.error());
  const UpdateState state = load_update_state();
  if (!rollback_msi_ready(state)) {
    if (!state.cached_rollback_url) return fail(std::string(kNoRollbackSource));
    auto body = fetch_rollback_package(*state.cached_rollback_url, options.download);
    if (!body) return failf("下载回滚安装包失败: {}", body.error().text);
    if (auto saved = save_rollback_msi(*package, *body, state.cached_rollback_version); !saved) return saved;
  }
  return launch_rollback(started, *package, options.rollback);
}

}  // namespace

bool LaunchLock::held() const {
  std::lock_guard guard(mutex_);
  return static_cast<bool>(file_);
}

bool take_launch_lock(LaunchLock& lock) {
  std::lock_guard guard(lock.mutex_);
  if (lock.file_) return true;
  auto dir = config::config_dir();
  if (!dir) {
    kLog.warn("打开更新记账锁文件失败，本实例跳过启动期记账: {}", dir.error().text);
    return false;
  }
  std::error_code ignored;
  if (fs::create_directories(*dir, ignored))
    fs::permissions(*dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
  const fs::path path = *dir / kLaunchLockFile;
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) {
    kLog.warn("打开更新记账锁文件失败，本实例跳过启动期记账: {}", errno_text(errno));
    return false;
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    kLog.info("已有 Corvane 实例持有更新记账锁，本实例跳过启动期记账/回滚触发（{}）", errno_text(errno));
    return false;
  }
  lock.file_ = std::move(file);
  return true;
}

void updater_startup(LaunchLock& lock, const UpdaterStartupOptions& options) {
  if (!take_launch_lock(lock)) return;
  const RollbackRunner& runner = options.rollback;
  const std::string& running = runner.running_version;

  UpdateState state = load_update_state();
  if (!state.last_good_version) {
    state.last_good_version = running;
    save_update_state(state);
  }
  note_rollback_that_did_not_take(state, runner);
  if (!state.pending_version) return;
  if (*state.pending_version != running) {
    kLog.info("更新 v{} 未生效（当前仍是 v{}），清除待确认状态", *state.pending_version, running);
    clear_pending_group(state);
    save_update_state(state);
    return;
  }
  state.boot_attempts += 1;
  save_update_state(state);
  kLog.warn("新版本 v{} 第 {} 次启动，等待健康确认（上限 {} 次）", running, state.boot_attempts, kMaxUnconfirmedStarts);
  if (state.boot_attempts < kMaxUnconfirmedStarts) return;

  kLog.error("新版本 v{} 连续 {} 次启动未通过健康检查，自动回滚", running, state.boot_attempts);
  const Status rolled = automatic_rollback(state, options);
  if (rolled) {
    kLog.info("回滚已启动，退出当前进程");
    if (options.exit_process) {
      options.exit_process(0);
    } else {
      logging::flush_log();
      ::_exit(0);
    }
    return;
  }
  kLog.error("自动回滚失败: {}；清除待确认状态，继续以当前版本启动", rolled.error().text);
  UpdateState fresh = load_update_state();
  fail_pending_command(fresh, running);
  clear_pending_group(fresh);
  save_update_state(fresh);
}

}  // namespace corvane::app
