#pragma once
// Remote upgrade commands: the upgrade targets (one binding per hub row), the receipts' road from
// the queue file to the cloud, the hand-over of an accepted command to the updater's slot, and the
// command loop that fetches and judges the commands of every target.
//
// Threading: coroutines on the cloud sync runtime; requests and queue file work run on the
// blocking pool. No lock is held across a request: the configuration and the roster are copied
// under their read locks one after the other.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/net/http_client.hpp"

namespace corvane::station {

// A binding the upgrade traffic goes to: its anon key, hub row id, api_base, brand and device proof.
using UpgradeTarget = cloud::BindingCloudCoords;

// Requests of the upgrade traffic: 15 s each, replies read up to 1 MiB.
class UpgradeHttpClient {
 public:
  net::HttpRequest request(std::string method, std::string url, net::HttpHeaders headers, std::string body = {}) const;
};

// Errors: "HTTP 客户端构建失败: {cause}" when the HTTP library could not be set up.
Result<UpgradeHttpClient> build_upgrade_http_client();

// The base of the upgrade calls: the web application's base for the target's api_base when the
// target's brand accepts it, else the api_base as stored; trailing "/" removed either way.
std::string resolve_upgrade_coords(const UpgradeTarget& target);

// "{base}/api/corvanes/{row id, percent-encoded}/{call}".
std::string upgrade_call_url(const UpgradeTarget& target, std::string_view call);

// The command id of an answer of the upgrade-commands endpoint: none when `ok` is the boolean
// false; else the top-level `command_id` when the key is there, else `data`.`command_id`; it must be
// a non-empty text.
std::optional<std::string> read_command_id(const nlohmann::json& answer);

// Appends a receipt (no hub row id) to the receipt queue file in `folder` (the configuration
// folder); logs nothing.
Status enqueue_upgrade_receipt_in(const std::filesystem::path& folder, std::string_view command_id,
                                  std::string_view status, const nlohmann::json& detail);

// Active bindings in file order that have cloud coordinates and an api_base the normaliser
// accepts; the first binding of each hub row id.
boost::asio::awaitable<std::vector<UpgradeTarget>> collect_upgrade_targets(std::shared_ptr<hub::HubState> hub);

// Delivers the queued receipts of the target's row (and those without a row) to it.
boost::asio::awaitable<void> resend_upgrade_receipts(std::shared_ptr<hub::HubState> hub, UpgradeTarget target);
// The same for every current target, in order.
boost::asio::awaitable<void> flush_upgrade_receipts(std::shared_ptr<hub::HubState> hub);

// Queues a receipt, shows its stage when the command is the one in progress, then flushes. A
// failed enqueue is logged ("远程升级回执入队失败（回执可能丢失）: …") and ends it there.
boost::asio::awaitable<void> upgrade_receipt_task(std::shared_ptr<hub::HubState> hub,
                                                  std::optional<std::string> hub_row_id, std::string command_id,
                                                  std::string stage, nlohmann::json detail);

// Offers the command to the updater's slot; when stored, queues its "acked" receipt (detail: kind
// and target_version) for `receipt_row_id`. A failed enqueue is logged and keeps the hand-over.
// Returns whether the command was stored. Blocking (queue file).
bool claim_remote_upgrade(cloud::UpgradeCommands& state, const std::filesystem::path& queue_path,
                          const cloud::RemoteUpgradeHandoff& command, std::optional<std::string> receipt_row_id,
                          const Clock& clock = system_clock());

struct UpgradeLoopOptions {
  std::chrono::nanoseconds round_wait = std::chrono::seconds{30};  // after each round, unless woken
  std::function<void()> after_round;                               // tests: called at each round's end
};

// The command loop; never returns.
boost::asio::awaitable<void> upgrade_command_loop(std::shared_ptr<hub::HubState> hub, UpgradeLoopOptions options = {});

}  // namespace corvane::station
