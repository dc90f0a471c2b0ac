/*
 * Gathers what the injected row writer needs, awaits it once and turns its failure into a log
 * line, so the caller learns nothing of the outcome and repeats the write on its own schedule.
 */
#include "core/lumetra/status_rows/status_beacon.hpp"

#include <utility>

#include "core/logging/logging.hpp"
#include "core/lumetra/recorder/recording_gate.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {
const logging::Logger kLog{"corvane_core::lumetra"};
}  // namespace

asio::awaitable<void> send_recorder_status_beacon(const RecorderStatusUpsert& upsert, config::CloudSection cloud,
                                                  std::optional<std::string> brand, config::LumetraSection section,
                                                  std::shared_ptr<LumetraRuntime> runtime, bool ready) {
  if (!upsert) co_return;
  LumetraCloudContext context = build_lumetra_cloud_context(cloud, std::move(brand));
  // The switch is read in a statement of its own because the call below moves `runtime` away.
  const CloudGate gate = cloud_gate_of(co_await runtime->cloud_recording_switch());
  const std::optional<std::string> failure =
      co_await upsert(std::move(context), std::move(section), std::move(runtime), gate, ready);
  if (failure) kLog.warn("lumetra: 状态信标写入失败（下轮重试）：{}", *failure);
}

}  // namespace corvane::lumetra
