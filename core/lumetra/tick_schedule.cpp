/*
 * Each cycle first collects ended ticks, which empties their slots, then starts a tick only when
 * the spacing has passed and the slot is empty. A filled slot therefore stands for a tick not yet
 * collected. closed_gate_cycle does not look at the full tick's slot, so stop_cloud_tick has to
 * empty it first when the gate closes.
 */
#include "core/lumetra/tick_schedule.hpp"

#include <optional>
#include <string_view>

#include "core/logging/logging.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

// Takes the handle when its task has ended and reports an abnormal end or a cancellation.
void collect(std::optional<runtime::TaskHandle>& slot, bool cloud) {
  if (!slot || !slot->finished()) return;
  const std::optional<runtime::TaskOutcome> outcome = slot->outcome();
  // Emptied before the outcome is judged, so a normal return frees the slot too.
  slot.reset();
  if (!outcome || outcome->end == runtime::TaskEnd::kReturned) return;
  if (cloud) {
    kLog.error("lumetra: 云同步 tick 任务 panic/被取消（{}），下一轮照常调度", outcome->text);
  } else {
    kLog.error("lumetra: 取回 tick 任务 panic/被取消（{}），下一轮照常调度", outcome->text);
  }
}

}  // namespace

TickSchedule::TickSchedule(MonoTime run_start, TickTiming timing)
    : timing_(timing),
      last_cloud_tick_at_(run_start + timing.spacing),
      last_retrieval_tick_at_(run_start + timing.spacing) {}

void TickSchedule::open_gate_cycle(bool ready, MonoTime now, const TickStarter& start_cloud_tick) {
  collect(cloud_tick_, true);
  collect(retrieval_tick_, false);
  if (!ready || now - last_cloud_tick_at_ < timing_.spacing) return;
  // Moved before the slots are checked, so a skip costs a whole spacing: at 30 s, a start skipped
  // at 60 s is next tried at 90 s.
  last_cloud_tick_at_ = now;
  if (cloud_tick_) {
    kLog.debug("lumetra: 上一轮云同步 tick 尚未完成，本轮跳过（不堆积）");
  } else if (retrieval_tick_) {
    kLog.debug("lumetra: 取回 tick 尚未完成，本轮全量 tick 跳过（防双领取）");
  } else if (start_cloud_tick) {
    cloud_tick_ = start_cloud_tick();
  }
}

asio::awaitable<void> TickSchedule::stop_cloud_tick() {
  if (!cloud_tick_) co_return;
  // Copied out so that the slot is already empty while this coroutine waits.
  const runtime::TaskHandle tick = *cloud_tick_;
  cloud_tick_.reset();
  if (tick.finished()) co_return;
  tick.abort();
  if (!co_await tick.wait_ended(timing_.abort_wait)) {
    kLog.warn("lumetra: 停机时云同步 tick 3 秒内未退出，已先行置停机状态（后续每拍自纠）");
  }
}

void TickSchedule::closed_gate_cycle(bool ready, MonoTime now, const TickStarter& start_retrieval_tick) {
  collect(retrieval_tick_, false);
  if (!ready || retrieval_tick_ || now - last_retrieval_tick_at_ < timing_.spacing) return;
  if (!start_retrieval_tick) return;
  // A start held back by a running tick leaves this alone, so the cycle that collects that tick
  // can start the next.
  last_retrieval_tick_at_ = now;
  retrieval_tick_ = start_retrieval_tick();
}

}  // namespace corvane::lumetra
