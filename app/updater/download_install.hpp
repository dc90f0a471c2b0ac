#pragma once
// The two roads from a found update to the install flow: the window command that checks, downloads
// and installs on the user's request, and the automatic update that the scheduled check starts
// (download, then wait for the user's confirmation or install, retrying while the station prints).
// Every attempt takes an install generation; only the newest one installs.
//
// Threading: coroutines on the window's task runtime; they hold no lock across an await.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/updater/facility.hpp"
#include "app/updater/updater_shared.hpp"
#include "app/updater/updater_tasks.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

inline constexpr std::string_view kAlreadyLatest = "现在已经是最新版本了";
inline constexpr std::string_view kInstallNotCompleted = "安装没有完成，详情请看下方提示或运行日志。";
inline constexpr std::string_view kResultDeferred = "deferred";
inline constexpr std::string_view kResultSuperseded = "superseded";

// Sets the progress to "downloading" for the update and downloads it through the facility,
// counting every chunk into the progress; the verified bytes or the facility's error text.
boost::asio::awaitable<Result<std::string>> download_update_package(UpdaterShared& shared,
                                                                    const UpdateFacility& facility,
                                                                    const UpdateRecord& update);

// The window command. "deferred" or "superseded" as the result, a user's text as the error; none
// after the install flow asked the application to restart (nothing is to be answered).
boost::asio::awaitable<Result<std::optional<std::string>>> cmd_download_and_install_update(
    std::shared_ptr<UpdaterShared> shared);

struct AutoUpdateOptions {
  int attempts = 12;
  // One install retry waits this many ticks, checking the generation after each.
  int ticks_per_wait = 60;
  std::chrono::nanoseconds tick = std::chrono::seconds{5};
  // How a tick is waited; none: a timer on the task's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> wait;
};

// The automatic update of one found update; ends on its own.
boost::asio::awaitable<void> auto_update_task(UpdateRecord update, std::shared_ptr<UpdaterShared> shared,
                                              std::uint64_t generation, bool confirm, AutoUpdateOptions options = {});

// The scheduled check's starter: each update it is given runs as a task of its own on `executor`.
AutomaticUpdateStarter automatic_update_starter(boost::asio::any_io_executor executor, AutoUpdateOptions options = {});

}  // namespace corvane::app
