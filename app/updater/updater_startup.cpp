#include "app/updater/updater_startup.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/updater/update_check.hpp"
#include "app/updater/update_state.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/unique_fd.hpp"
#include "core/config/config_store.hpp"
#include "core/diag/diag_report.hpp"
#include "core/env/brand.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/records/diag_journal.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/station/upgrade.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const logging::Logger kLog{"quillory_corvane::updater::startup"};

// Far above any result the service writes.
constexpr std::size_t kResultFileMaxBytes = 64 * 1024;

enum class ReadKind { kText, kMissing, kFailed };
struct FileRead {
  ReadKind kind;
  std::string text;  // the text, or the error
};

// Only a regular file is read: a link there is not followed.
FileRead read_regular_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return {ReadKind::kMissing, {}};
    return {ReadKind::kFailed, std::strerror(errno)};
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return {ReadKind::kFailed, std::strerror(errno)};
  if (!S_ISREG(info.st_mode)) return {ReadKind::kFailed, "not a regular file"};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {ReadKind::kFailed, std::strerror(errno)};
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kResultFileMaxBytes) return {ReadKind::kFailed, "file too large"};
  }
  return {ReadKind::kText, std::move(text)};
}

std::optional<std::string> startup_text_member(const json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

void record_service_failure(const fs::path& config_dir, const json& result, const Clock& clock) {
  const std::optional<std::int64_t> exit_code = integer_member(result, "installer_exit_code");
  const std::optional<std::string> error_code = startup_text_member(result, "error_code");
  const std::optional<std::string> command_id = startup_text_member(result, "command_id");
  const std::string exit_text = exit_code ? fmt::format("Some({})", *exit_code) : "None";
  const std::string error_text = error_code ? fmt::format("Some(\"{}\")", *error_code) : "None";
  const std::string values = fmt::format("installer_exit_code={} service_error_code={}", exit_text, error_text);

  const records::DiagEvent event = records::diag_event_error("update_install", std::string(kServiceInstallFailed),
                                                             fmt::format("updater 服务安装失败: {}", values));
  if (auto queued = diag::queue_diag_event(event, env::build_brand_id(), clock); !queued) {
    kLog.warn("服务安装失败 diag 事件入队失败（不影响业务）: {}", queued.error().text);
  }
  if (command_id) {
    const json detail{{"reason_code", kServiceInstallFailed},
                      {"installer_exit_code", exit_code ? json(*exit_code) : json(nullptr)},
                      {"service_error_code", error_code ? json(*error_code) : json(nullptr)}};
    (void)station::enqueue_upgrade_receipt_in(config_dir, *command_id, "failed", detail);
  }
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  std::optional<std::string> version = state.pending_version ? state.pending_version : state.available_version;
  state.last_install_failure = LastInstallFailure{std::move(version), std::string(kServiceInstallFailed), values,
                                                  update_time_text(clock.wall_now())};
  save_update_state(state);
}

// Steps of a normal start that change files: the stale announcement of the running version.
std::optional<UpdateCheckResult> seed_check_result(const std::string& running_version) {
  const UpdateState state = load_update_state();
  if (!state.available_version) return std::nullopt;
  if (*state.available_version == running_version) {
    std::lock_guard guard(update_state_lock());
    UpdateState fresh = load_update_state();
    fresh.available_version.reset();
    fresh.available_notes.reset();
    fresh.available_published_at.reset();
    save_update_state(fresh);
    return std::nullopt;
  }
  return UpdateCheckResult{.available = true,
                           .current_version = running_version,
                           .version = state.available_version,
                           .notes = state.available_notes,
                           .published_at = state.available_published_at};
}

}  // namespace

void process_service_result_file(const fs::path& config_dir, const Clock& clock) {
  const fs::path path = config_dir / kServiceResultFile;
  const FileRead read = read_regular_file(path);
  if (read.kind == ReadKind::kMissing) return;
  if (read.kind == ReadKind::kFailed) {
    kLog.warn("updater 终局结果文件读失败（{}）：{}", path.string(), read.text);
    return;
  }
  auto parsed = codec::parse_json(read.text);
  if (!parsed) {
    kLog.warn("updater 终局结果文件解析失败（{}）：{}", path.string(), parsed.error().text);
    return;
  }
  json result = std::move(*parsed);
  const bool ok = result.is_object() && result.contains("ok") && result["ok"].is_boolean() && result["ok"].get<bool>();
  if (!ok) record_service_failure(config_dir, result.is_object() ? result : json::object(), clock);
  std::error_code ignored;
  fs::remove(path, ignored);
}

void init_updater(const std::shared_ptr<UpdaterShared>& shared, runtime::TaskRuntime& runtime, bool yielded,
                  UpdaterStartOptions options) {
  // 1-2. The announced update.
  if (yielded) {
    kLog.info("让行态（§11.5）：updater 只装空壳——不灌回/不清除 update-state、不 spawn 打印订阅/健康 watcher/定时检查");
  } else {
    shared->set_last_check_result(seed_check_result(options.running_version));
  }
  // 3-4. Settings and the installer, in every start.
  const UpdateSettings settings = load_update_settings();
  *shared->settings.write_blocking() = settings;
  // The hand-over ends the program the way a normal exit does, recorders first.
  if (!options.exit_process && shared->app()) options.exit_process = exit_through_app(shared->app());
  shared->set_installer(std::make_shared<UpdaterServiceInstaller>(options.service, options.exit_process));
  if (yielded) return;

  // 6. The rollback manifest address for the upgrade command checks.
  const auto commands = shared->hub() ? shared->hub()->upgrade_commands.get() : nullptr;
  if (commands) commands->set_manifest_url(rollback_manifest_url(*shared));

  const auto config_dir = config::config_dir();
  // 7. A cloud command's install that started this version waits for its health confirmation.
  if (config_dir) {
    const UpdateState state = load_update_state();
    if (state.pending_command_id && state.pending_version == options.running_version) {
      (void)station::enqueue_upgrade_receipt_in(*config_dir, *state.pending_command_id, "health_check",
                                                json{{"version", options.running_version}});
    }
  }
  // 8. The runner first, so that queued commands are taken from now on.
  if (options.remote_executor) runtime.spawn(remote_upgrade_runner(shared, std::move(options.remote_executor)));
  // 9. The last install's result.
  if (config_dir) process_service_result_file(*config_dir, shared->clock());
  // 10. The tasks.
  runtime.spawn([self_register = std::move(options.self_register)]() -> boost::asio::awaitable<void> {
    co_await runtime::run_blocking([&] { updater_service_self_register(self_register); });
  });
  if (shared->hub()) runtime.spawn(print_activity_watch(shared, shared->hub()->events().subscribe()));
  runtime.spawn(health_watch(shared, std::move(options.health)));
  if (!options.check.start_automatic_update) {
    options.check.start_automatic_update = automatic_update_starter(runtime.executor(), std::move(options.auto_update));
  }
  runtime.spawn(periodic_update_check(shared, std::move(options.check)));
}

}  // namespace corvane::app
