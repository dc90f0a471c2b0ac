#pragma once
// The station window's point-cloud preview: one live capture, the capture file read back and drawn
// as a small top view. Nothing is stored; the capture file stays in the captures folder.
//
// Threading: a coroutine on the window task runtime. The configuration is copied under a short read
// lock; the file is read on the blocking pool.
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/dimensioning/point_clouds/sidecar_runner.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::dimensioning {

// {"jpeg_b64": base64 JPEG 320 × 320, "point_count": finite points read, "simulated": the capture's
// flag}, or the capture's text, "读取采集点云失败：<system text>", "读取采集点云任务异常结束：<text>",
// the .npy reader's text, or "点云太稀疏，画不出预览——请确认物品已放进测量区".
boost::asio::awaitable<Result<nlohmann::json>> cmd_dimensioning_preview(std::shared_ptr<hub::HubState> hub,
                                                                        SidecarOptions options = {});

}  // namespace corvane::dimensioning
