#pragma once
// Who holds the local API port: one connect-ask-classify attempt (probe_port_owner), the start-up
// probe of up to four attempts, the verdict start-up draws from them and the StartupMode record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"

namespace corvane::ws {

// Probe timing, shared by the start-up probe and the server's port takeover.
struct ProbePlan {
  std::vector<std::uint64_t> retry_delays_ms;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds response_timeout{0};
};
// 500, 1000, 2000 ms between attempts; 2 s to connect, 2 s for the reply.
ProbePlan default_probe_settings();

enum class ProbeReason : std::uint8_t {
  kOk = 0,
  kRefused = 1,
  kConnectTimeout = 2,
  kHandshakeFailed = 3,
  kSendFailed = 4,
  kResponseTimeout = 5,
  kGarbled = 6,
  kNotHub = 7,
};
// "ok", "refused", "connect_timeout", "handshake_failed", "send_failed", "response_timeout",
// "garbled", "not_hub".
std::string_view probe_reason_text(ProbeReason reason);

struct PortProbeOutcome {
  enum class Kind : std::uint8_t { kHub, kNoListener, kNotHub, kUncertain };
  Kind kind = Kind::kUncertain;
  ProbeReason reason = ProbeReason::kGarbled;
  // Hub outcomes only.
  std::optional<std::string> hub_local_id;  // never empty
  std::optional<std::string> version;
  bool app_is_product = false;  // `data.app` is "quillory-corvane"

  bool operator==(const PortProbeOutcome&) const = default;
};

// The `hub.info` reply text to an outcome (steps after the reply has been read).
PortProbeOutcome classify_probe_reply(std::string_view text);

// The longest `hub.info` reply read: a hub's is well under a kilobyte, and it is parsed whole
// (which can cost thirty times its text), so a longer one is garbled.
inline constexpr std::size_t kProbeReplyMaxBytes = 64 * 1024;

// One attempt against "ws://host:port". Never fails: every failure is an outcome.
boost::asio::awaitable<PortProbeOutcome> probe_port_owner(std::string url, ProbePlan plan);

enum class PeerClass : std::uint8_t {
  kNoPeer = 0,
  kFamily = 1,
  kLegacy = 2,
  kForeign = 3,
  kNotHub = 4,
  kUncertain = 5
};
// "no_peer", "family", "legacy", "foreign", "not_hub", "uncertain".
std::string_view peer_class_text(PeerClass peer_class);
PeerClass peer_class_of(const PortProbeOutcome& outcome, std::string_view own_hub_id);

struct ProbeAttempt {
  std::optional<std::string> peer_version;
  std::uint64_t elapsed_ms = 0;
  PeerClass peer_class = PeerClass::kNoPeer;
  ProbeReason reason = ProbeReason::kOk;

  bool operator==(const ProbeAttempt&) const = default;
};

// Up to one attempt more than the plan has retry delays against ws://127.0.0.1:<ws_port()>,
// stopping at the first attempt that is not "uncertain". Never fails.
boost::asio::awaitable<std::vector<ProbeAttempt>> run_startup_probe(std::string own_hub_id,
                                                                    ProbePlan plan = default_probe_settings());

struct StartupVerdict {
  enum class Kind : std::uint8_t { kNormal, kYield, kTakeover };
  Kind kind = Kind::kNormal;
  PeerClass yield_class = PeerClass::kNoPeer;  // kYield only

  bool operator==(const StartupVerdict&) const = default;
};
StartupVerdict peer_probe_verdict(std::span<const ProbeAttempt> attempts);

// "{class}/{reason}/{elapsed}ms" per attempt.
std::vector<std::string> summarize_probe_attempts(std::span<const ProbeAttempt> attempts);

// What start-up decided; never changed afterwards.
struct StartupMode {
  std::string mode = "normal";  // "normal" or "yielded"
  std::string peer_class = "no_peer";
  std::optional<std::string> peer_version;
  std::uint32_t probe_attempts = 0;
  std::string probe_summary;
  bool port_takeover = false;
  bool import_failed = false;
  bool imported = false;

  bool operator==(const StartupMode&) const = default;
};
StartupMode make_startup_mode(std::span<const ProbeAttempt> attempts);
// Compact JSON with the eight members in declaration order (`class` for peer_class).
Result<std::string> startup_mode_json(const StartupMode& mode);

}  // namespace corvane::ws
