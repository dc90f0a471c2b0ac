#pragma once
// One write of the hub's recorder status row to the cloud, so the cloud sees whether and why this
// hub records. The write itself belongs to the cloud sync (injected); this side builds its inputs
// and logs a failure. When and how often it goes is the supervisor's business.
//
// Threading: runs inside the supervisor task; reads the runtime through its own locks.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/config/hub_config.hpp"
#include "core/lumetra/cameras/status_reason.hpp"
#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::lumetra {

class LumetraRuntime;

// Writes the recorder status row for the context's hub row; none on success, else the failure text.
using RecorderStatusUpsert = std::function<boost::asio::awaitable<std::optional<std::string>>(
    LumetraCloudContext context, config::LumetraSection section, std::shared_ptr<LumetraRuntime> runtime,
    CloudGate gate, bool ready)>;

// Builds the cloud context from `cloud` and the brand, maps the runtime's switch to the hub gate and
// calls `upsert`; its failure is the WARN line. An empty `upsert` sends nothing. Never fails.
boost::asio::awaitable<void> send_recorder_status_beacon(const RecorderStatusUpsert& upsert, config::CloudSection cloud,
                                                         std::optional<std::string> brand,
                                                         config::LumetraSection section,
                                                         std::shared_ptr<LumetraRuntime> runtime, bool ready);

}  // namespace corvane::lumetra
