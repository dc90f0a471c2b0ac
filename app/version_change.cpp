#include "app/version_change.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "app/commands/selfcheck_commands.hpp"
#include "core/config/config_store.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/ws/pairing_state.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

const logging::Logger kLog{"quillory_corvane::version_change"};

}  // namespace

asio::awaitable<void> version_change_task(std::shared_ptr<hub::HubState> hub) {
  selfcheck::SelfCheckTable table = hub_selfcheck_table(*hub);
  co_await version_change_task(std::move(hub), std::move(table));
}

asio::awaitable<void> version_change_task(std::shared_ptr<hub::HubState> hub, selfcheck::SelfCheckTable table) {
  config::HubConfig snapshot = *(co_await hub->config.read());
  kLog.info("Hub 版本变更（上次 {} → 当前 {}）：强制重同步名册并重跑自检",
            snapshot.hub.last_run_version.value_or("未记录"), CORVANE_VERSION);
  // The sync pass keeps a wake sent while it is busy; the task does not wait for it.
  hub->pairing().bindings_wake.notify_one();

  auto folder = config::config_dir();
  (void)co_await selfcheck::save_selfcheck_report(std::move(snapshot), folder ? *folder : std::filesystem::path(),
                                                  std::move(table));

  auto live = co_await hub->config.write();
  // Set in memory whatever the save does: a later save by another part writes it as well.
  live->hub.last_run_version = std::string(CORVANE_VERSION);
  const config::HubConfig& record = *live;
  const codec::Sealer* sealer = hub->sealer();
  const Status saved =
      co_await runtime::run_blocking([&record, sealer] { return config::save_config(record, sealer); });
  if (!saved) kLog.warn("回写 last_run_version 失败（下次启动将再刷新一次）: {}", saved.error().text);
}

}  // namespace corvane::app
