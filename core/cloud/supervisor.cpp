#include "core/cloud/supervisor.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "core/base/exception_text.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/restart_loop.hpp"
#include "core/ws/ws_hooks.hpp"

namespace corvane::cloud {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"corvane_core::cloud"};

asio::awaitable<void> report_end(std::shared_ptr<hub::HubState> hub, std::string name, runtime::TaskEnd end) {
  const std::string_view code = end == runtime::TaskEnd::kThrew ? kTaskPanicked : kTaskExited;
  if (const auto restarts = hub->supervised_restarts.get()) restarts->count_end(name);
  kLog.error("受监督任务 {} 已退出（{}），5s 后自拉起", name, code);
  const std::shared_ptr<CloudPart> part = hub->cloud.get();
  if (!part || !part->submit_diagnostic()) co_return;
  records::DiagEvent report = records::diag_event_error(
      "supervisor", std::string(code), fmt::format("受监督任务 {} 退出（{}），已计数并将在 5s 后自拉起", name, code));
  try {
    co_await part->submit_diagnostic()(std::move(report));
  } catch (...) {
    // The submit function logs its own failures; one that throws must not stop the restarts.
    kLog.error("受监督任务 {} 的诊断事件提交失败: {}", name, exception_text(std::current_exception()));
  }
}

}  // namespace

void spawn_supervised(const asio::any_io_executor& executor, std::shared_ptr<hub::HubState> hub, std::string name,
                      SupervisedLoop loop, SupervisorOptions options) {
  if (const auto restarts = hub->supervised_restarts.get()) restarts->enter(name);
  runtime::RestartLoop restart;
  restart.make_task = [hub, loop = std::move(loop)] { return loop(hub); };
  restart.on_end = [hub, name = std::move(name)](runtime::RunEnd end) {
    return report_end(hub, name, end.outcome.end);
  };
  restart.pause = options.pause;
  runtime::spawn_restart_loop(executor, std::move(restart));
}

SupervisedRestarts::Counts supervised_restart_counts_for_tests(const hub::HubState& hub) {
  const auto restarts = hub.supervised_restarts.get();
  return restarts ? restarts->counts() : SupervisedRestarts::Counts{};
}

std::uint64_t supervised_restart_count_for_tests(const hub::HubState& hub, std::string_view name) {
  const auto restarts = hub.supervised_restarts.get();
  return restarts ? restarts->count(name) : 0;
}

}  // namespace corvane::cloud
