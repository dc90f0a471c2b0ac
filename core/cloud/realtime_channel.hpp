#pragma once
// The realtime channel of a cloud channel: one TLS WebSocket to the backend's realtime service
// (Phoenix channel protocol, serializer 1.0.0), subscribed to inserts of `print_jobs` for the
// organisation. Inserts for mapped printers are run at once; while connected the channel also
// sends the channel heartbeat, writes the hub row's heartbeat and the device rows' presence, polls
// queued jobs and re-syncs the devices when the configured printers or scales change.
//
// Runs on the calling cloud task; every step is awaited in sequence. Locks: the configuration's
// read lock only while the ledger fingerprints are computed; none across a request or a wait.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/cloud/fallback_mapping.hpp"
#include "core/cloud/rest_client.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::cloud {

// The log line of an accepted realtime subscription; the updater's health probe looks for it.
inline constexpr std::string_view kRealtimeSubscribedText = "Realtime 订阅成功";

// The longest incoming frame; a longer one is a read failure that ends the run. A frame is parsed
// whole (which can cost thirty times its text); the largest it carries is one print job's record
// (kMaxPrintJobRowBytes), so room for such a record and its envelope.
inline constexpr std::size_t kRealtimeFrameMaxBytes = kMaxPrintJobRowBytes + 64 * 1024;

// Every wait and limit of the cloud channels, in the seconds that log lines name. `scale`
// multiplies them into real waits (1 in the program; tests shrink it).
struct ChannelTiming {
  double scale = 1.0;
  double connect_limit = 15;   // realtime connect and upgrade
  double join_limit = 15;      // join reply
  double heartbeat = 25;       // channel heartbeat while subscribed
  double poll = 60;            // job poll and ledger check while subscribed
  double healthy_run = 60;     // a realtime run at least this long resets the probe back-off
  double probe_start = 10;     // first polling leg
  double probe_max = 300;      // longest polling leg
  double leg_heartbeat = 30;   // hub row and presence writes while polling
  double leg_resync = 300;     // device re-sync while polling
  double pause = 5;            // after each session and while there is no context
  double degraded_start = 10;  // first degraded session limit
  double degraded_max = 300;

  std::chrono::nanoseconds real(double seconds) const {
    return std::chrono::nanoseconds(std::llround(seconds * scale * 1e9));
  }
};

// Where the realtime service of a backend is: the host (brackets of an IPv6 address removed), the
// port and the request target, plus the whole address for messages that must not name the key.
struct RealtimeAddress {
  std::string url;  // carries the anon key: never logged
  std::string host;
  std::uint16_t port = 443;
  std::string target;
};

// "wss://{host part}/realtime/v1/websocket?apikey={key}&vsn=1.0.0", the host part being the base
// URL without its leading "https://" and then "http://" repetitions. Fails with the
// "Realtime 连接失败: …" text (naming no key) for a host part or key with a control character, a
// blank or "#", a key with "&", or an address the URL parser refuses.
Result<RealtimeAddress> realtime_address(std::string_view base_url, std::string_view anon_key);
// The same address, failing with the reason alone ("地址含非法字符", "端口无效", …), for a channel that
// words the failure as its own.
Result<RealtimeAddress> realtime_target(std::string_view base_url, std::string_view anon_key);

// Digests of the configured printers and scales: equal lists (up to order by device id) give equal
// values; fields that do not reach the cloud rows are left out.
std::uint64_t printer_ledger_fingerprint(const std::vector<config::PrinterEntry>& printers);
std::uint64_t scale_ledger_fingerprint(const std::vector<config::ScaleEntry>& scales);

// PATCH of the hub row's `last_heartbeat_at` (active rows only); result and failure ignored. No
// request without a row id.
boost::asio::awaitable<void> hub_heartbeat_write(RestClient client, std::string hub_row_id);

// One realtime run. Returns only on failure, with the text the session logs.
boost::asio::awaitable<std::string> realtime_client(std::shared_ptr<hub::HubState> state, RestClient client,
                                                    std::string hub_row_id, std::optional<std::string> binding_key,
                                                    std::vector<PrinterCloudMapping> mappings, ChannelTiming timing);

}  // namespace corvane::cloud
