/*
 * Takes a live capture with the station's current configuration, reads the new file and answers
 * with a JPEG preview, the point count and whether the capture was simulated. Each step needs the
 * result of the one before, and the first to fail ends the command with its text. The helper's run
 * and the file read are awaited, while parsing and drawing run in the coroutine itself.
 */
#include "core/dimensioning/preview_command.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/base/atomic_file.hpp"
#include "core/base/exception_text.hpp"
#include "core/config/config_store.hpp"
#include "core/dimensioning/point_clouds/cloud_sources.hpp"
#include "core/dimensioning/point_clouds/point_cloud_preview.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::dimensioning {

namespace asio = boost::asio;

asio::awaitable<Result<nlohmann::json>> cmd_dimensioning_preview(std::shared_ptr<hub::HubState> hub,
                                                                 SidecarOptions options) {
  config::DimensioningSection section;
  {
    // The block ends the life of what read() gave once the section is copied, so it is not held
    // through the capture, which can last as long as the helper's time limit.
    auto config = co_await hub->config.read();
    section = config->dimensioning;
  }
  auto folder = config::config_dir();
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  auto captured =
      co_await capture_point_cloud(std::move(section), std::move(*folder), std::nullopt, std::move(options));
  if (!captured) co_return std::unexpected(std::move(captured.error()));

  // The initial value is a placeholder that the awaited read replaces; an exception goes into
  // crashed instead and is answered before bytes is looked at.
  std::expected<std::string, int> bytes = std::unexpected(0);
  std::exception_ptr crashed;
  try {
    auto read = [path = captured->path] { return read_whole_file(path); };
    bytes = co_await runtime::run_blocking(std::move(read));
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed) co_return fail("读取采集点云任务异常结束：" + exception_text(crashed));
  if (!bytes) co_return fail("读取采集点云失败：" + errno_text(bytes.error()));

  auto points = read_npy_point_cloud(*bytes);
  if (!points) co_return std::unexpected(std::move(points.error()));
  auto jpeg = point_cloud_preview_image(*points);
  if (!jpeg) co_return fail("点云太稀疏，画不出预览——请确认物品已放进测量区");

  nlohmann::json reply = nlohmann::json::object();
  reply["jpeg_b64"] = std::move(*jpeg);
  // This counts the points the parser kept, those with finite coordinates, so it can be lower than
  // the number of rows in the file.
  reply["point_count"] = points->size();
  reply["simulated"] = captured->simulated;
  co_return reply;
}

}  // namespace corvane::dimensioning
