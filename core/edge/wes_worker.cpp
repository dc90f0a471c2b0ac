/*
 * Moves stored events from an outbox on disk to the cloud. A pass loads the outbox, cuts it to one
 * batch, posts the events one after another and then removes the settled ones in a single
 * acknowledgement; the HTTP status decides which events are settled. Because removal follows the
 * uploads, a stop between the two sends the same events again, so an event may reach the cloud
 * more than once. The outbox is the only state carried from one pass to the next.
 */
#include "core/edge/wes_worker.hpp"

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logging/hub_log.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/records/wes_outbox.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/timers.hpp"
#include "core/station/hub_api_client.hpp"
#include "core/station/upgrade.hpp"

namespace corvane::edge {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud_jobs::wes"};

// What became of one upload.
enum class Delivery { kTaken, kRefused, kKept };

// 204 is taken and 422 refused, while 302, 408, 429 and 503 are kept. 408 (timeout) and 429 (too
// many requests) describe the moment rather than the event, so the same event may succeed later.
Delivery judge(int status) {
  if (net::is_2xx(status)) return Delivery::kTaken;
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return Delivery::kRefused;
  return Delivery::kKept;
}

// A missing job id is sent as an explicit null, so the key is always present. Wrapping both arms
// in json also gives the conditional a single type.
json event_body(const wes::StoredWesEvent& event) {
  return json{{"organization_id", event.organization_id},
              {"job_id", event.job_id ? json(*event.job_id) : json(nullptr)},
              {"device_id", event.device_id},
              {"event_code", event.event_code},
              {"payload", event.payload},
              {"device_seq", event.device_seq},
              {"occurred_at", event.occurred_at}};
}

// The pointer leads into `targets` and is valid only while that vector lives unchanged. With
// several bindings of one organisation the first wins; null means none.
const station::UpgradeTarget* target_of(const std::vector<station::UpgradeTarget>& targets, const std::string& org) {
  for (const station::UpgradeTarget& target : targets) {
    if (target.org_id == org) return &target;
  }
  return nullptr;
}

asio::awaitable<Delivery> deliver(const station::UpgradeTarget& target, const wes::StoredWesEvent& event,
                                  const CloudJobTiming& timing) {
  auto headers = station::build_hub_auth_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
  // Without headers no request goes out, and the event waits for a later pass.
  if (!headers) {
    kLog.warn("WES 事件 {}#{} 上传跳过: {}", event.device_id, event.device_seq, headers.error().text);
    co_return Delivery::kKept;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = station::resolve_upgrade_coords(target) + std::string(kWesEventsPath);
  request.headers = std::move(*headers);
  // Outbox payloads may hold text that is not UTF-8; it is replaced rather than refused.
  request.body = event_body(event).dump(-1, ' ', false, json::error_handler_t::replace);
  request.total_timeout = timing.upload_timeout;
  request.connect_timeout = timing.upload_timeout;
  request.max_body_bytes = timing.max_reply_bytes;
  request.cut_body_at_cap = true;  // only the status and the start of a refusal are used
  auto reply = co_await net::http_send(std::move(request));
  int status = 0;
  std::string body;
  if (reply) {
    status = reply->status;
    body = std::move(reply->body);
  } else if (reply.error().head_arrived) {
    // The status line arrived but the body did not. The status alone settles the event: a 200
    // whose body broke off counts as taken, and the event is not sent again.
    status = reply.error().status;
  } else {
    kLog.warn("WES 事件 {}#{} 上传失败（下轮重试）: {}", event.device_id, event.device_seq, reply.error().text);
    co_return Delivery::kKept;
  }
  const Delivery delivery = judge(status);
  if (delivery == Delivery::kRefused) {
    kLog.warn("WES 事件 {}#{} 被云端拒收 {}（不再重试）: {}", event.device_id, event.device_seq,
              net::status_display(status), station::reply_body_shown(body, target.anon_key, target.device_token_hash));
  } else if (delivery == Delivery::kKept) {
    kLog.warn("WES 事件 {}#{} 上传未成功 {}（下轮重试）", event.device_id, event.device_seq,
              net::status_display(status));
  }
  co_return delivery;
}

}  // namespace

std::string wes_claim_line(bool claim_enabled) {
  std::string line = "WES 任务领取未开启，仅上传回执队列";
  if (claim_enabled) line += "（本版本无设备执行器）";
  return line;
}

asio::awaitable<void> upload_wes_outbox(std::shared_ptr<hub::HubState> state, std::filesystem::path log_folder,
                                        CloudJobTiming timing) {
  // Capturing by reference works because `log_folder` lives in this coroutine's frame, which stays
  // suspended while the pool does the work.
  auto loaded = co_await runtime::run_blocking([&] { return wes::load_wes_outbox(log_folder); });
  if (!loaded) {
    kLog.warn("WES outbox 读取失败（下轮重试）: {}", loaded.error().text);
    co_return;
  }
  if (loaded->empty()) co_return;
  // With 250 stored events that all get settled, three passes send 100, 100 and 50.
  if (loaded->size() > kWesUploadBatch) loaded->resize(kWesUploadBatch);

  // Looked up once per pass, and only after the empty check, so an idle pass ends without it.
  const std::vector<station::UpgradeTarget> targets = co_await station::collect_upgrade_targets(state);
  std::vector<std::pair<std::string, std::uint64_t>> acknowledged;
  // A kept event does not stop the loop, so a later event of the same device can reach the cloud
  // before it.
  for (const wes::StoredWesEvent& event : *loaded) {
    const station::UpgradeTarget* target = target_of(targets, event.organization_id);
    if (target == nullptr) {
      kLog.debug("WES 事件 {}#{} 所属组织没有云端绑定，留待下轮", event.device_id, event.device_seq);
      continue;
    }
    // Refused events are acknowledged as well; otherwise they would be sent and refused again on
    // each pass.
    if (co_await deliver(*target, event, timing) != Delivery::kKept) {
      acknowledged.emplace_back(event.device_id, event.device_seq);
    }
  }
  if (acknowledged.empty()) co_return;
  const Status acked = co_await runtime::run_blocking([&] { return wes::ack_wes_events(log_folder, acknowledged); });
  // A failed acknowledgement leaves the events in the outbox, and the next pass uploads them
  // again.
  if (!acked) kLog.warn("WES outbox ack 清行失败: {}", acked.error().text);
}

asio::awaitable<void> wes_worker_task(std::shared_ptr<hub::HubState> state, WesWorkerOptions options) {
  // getenv needs a zero-terminated name, hence the std::string. It gives null for an unset
  // variable, so null is tested before the comparison; only the exact text "1" counts, not "true".
  const char* claim = std::getenv(std::string(kWesClaimEnv).c_str());
  kLog.info("{}", wes_claim_line(claim != nullptr && std::string_view(claim) == "1"));
  const std::filesystem::path folder = options.log_folder.empty() ? logging::hub_home_dir() : options.log_folder;
  for (;;) {
    co_await runtime::pause_for(options.timing.cycle);
    try {
      co_await upload_wes_outbox(state, folder, options.timing);
    } catch (const std::exception& e) {
      kLog.error("WES 回执上传轮异常（下轮再试）: {}", e.what());
    }
    if (options.after_cycle) options.after_cycle();
  }
}

}  // namespace corvane::edge
