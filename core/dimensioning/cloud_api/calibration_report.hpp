#pragma once
// Telling the cloud the facts of the station's camera calibrations whenever they differ from what
// it last acknowledged. Nothing is queued: the facts come from the configuration each time, and the
// sync-state file keeps the acknowledged facts of each side.
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/cloud_api/dim_upload.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

// Posts the unreported facts (side a before b) to the calibrations endpoint, at most one request
// and none when nothing changed, and records the sides that `results` acknowledges position by
// position (a result with the key `error` refuses its side). Errors: the post's text,
// "云端回执缺少 results（版本不匹配？）", "标定回存 ack 落盘失败：…". `config` must stay alive until
// the call is done; the file calls run on the blocking pool.
boost::asio::awaitable<Status> report_calibration_facts(const config::HubConfig& config,
                                                        std::filesystem::path sync_state_file,
                                                        DimRequestOptions options = {});

// Starts the report as a detached task on the calling coroutine's executor and returns at once.
// The task holds `state`, copies the configuration under a short read lock (a save right after is
// not held up by the request), reports into the hub's sync-state file and logs a failure
// ("标定事实回存失败（将下轮重试）：…"); it does not retry.
boost::asio::awaitable<void> calibration_report_task(std::shared_ptr<hub::HubState> state,
                                                     DimRequestOptions options = {});

}  // namespace corvane::dimensioning
