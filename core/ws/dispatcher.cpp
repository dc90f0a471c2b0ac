/*
 * Turns one text message of a connection into one reply: the text is parsed, the action looked up
 * in a fixed table, the peer and the token checked as its row demands, and the registered handler
 * run. Access is settled in two steps: authenticate_request gathers facts from the configuration
 * and the roster, and decide_access judges them without touching any state. The locks on those two
 * stores are held in short scopes, one after the other. The one handler built in here answers
 * hub.info and picks its cloud row from the same roster.
 */
#include "core/ws/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/secure_compare.hpp"
#include "core/base/text.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/brand_origin.hpp"
#include "core/ws/pairing_state.hpp"
#include "core/ws/tokens.hpp"

#ifndef CORVANE_VERSION
// Stands in when the build defines no version; hub.info reports it.
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane::ws {
namespace {

const logging::Logger kLog{"corvane_core::ws::dispatch"};

constexpr std::string_view kRejectedMessage = "未配对或 token 无效，请先配对";
constexpr std::string_view kLanRefusedMessage = "局域网模式下，配对和凭证操作只接受本机发起的请求";

// name, token, pending, loopback only
constexpr std::array<ActionSpec, 39> kActions = {{
    {"hub.info", false, false, false},
    {"hub.pair", false, false, true},
    {"hub.pair_begin", false, false, true},
    {"hub.pair_browser", true, false, true},
    {"hub.pair_complete", false, false, true},
    {"hub.cloud_bind", true, false, true},
    {"hub.bindings_list", true, false, false},
    {"hub.binding_rename", true, false, false},
    {"hub.binding_activate", true, true, false},
    {"device.register", true, false, false},
    {"printer.list", true, false, false},
    {"printer.status", true, false, false},
    {"printer.discover", true, false, false},
    {"printer.set_default", true, false, false},
    {"printer.print", true, false, false},
    {"printer.print_document", true, false, false},
    {"scale.list", true, false, false},
    {"scale.read", true, false, false},
    {"scale.stream.start", true, false, false},
    {"scale.stream.stop", true, false, false},
    {"lumetra.status", true, false, false},
    {"lumetra.snapshot", true, false, false},
    {"lumetra.set_rtsp_secret", true, false, true},
    {"lumetra.clear_rtsp_secret", true, false, false},
    {"lumetra.play.start", true, false, false},
    {"lumetra.play.stop", true, false, false},
    {"vision.set_nvr_rtsp_secret", true, false, true},
    {"vision.clear_nvr_rtsp_secret", true, false, false},
    {"vision_detect.status", true, false, false},
    {"dimensioning.status", true, false, false},
    {"dimensioning.measure", true, false, false},
    {"dimensioning.measure_live", true, false, false},
    {"dimensioning.measure_dual", true, false, false},
    {"dimensioning.calibrate", true, false, false},
    {"dimensioning.calibrate_live", true, false, false},
    {"dimensioning.calibrate_dual", true, false, false},
    {"dimensioning.pad_calibrate", true, false, false},
    {"dimensioning.pad_calibrate_live", true, false, false},
    {"dimensioning.flush_queue", true, false, false},
}};

// An empty claim counts as no claim, so such a slot is still open to any origin.
bool is_unclaimed_or(const std::optional<std::string_view>& claimed, std::string_view origin) {
  return !claimed || claimed->empty() || *claimed == origin;
}

boost::asio::awaitable<WsReply> hub_info_handler(ActionCall& call) {
  // hub.info needs no token; one that is given (or an earlier request of the connection) earns the
  // whole answer.
  bool paired = call.connection.authenticated;
  // The dispatcher authenticates nothing for an action that needs no token, so it happens here. A
  // wrong token is no error: the caller just gets the shorter answer. Success counts for this
  // answer alone, as the connection is not marked and no follow-up runs.
  if (!paired && call.request.token) {
    const AccessResult access =
        co_await authenticate_request(*call.state, "hub.info", call.request.token, call.connection.origin);
    paired = access.via != AccessVia::kRejected;
  }
  nlohmann::json data = co_await hub_info_data(*call.state, call.connection.origin, paired);
  co_return ok_reply(call.request.id, std::move(data));
}

std::string_view trim_blank(std::string_view text) { return text::trim_ascii_space(text); }

}  // namespace

// ---- action table ----

std::span<const ActionSpec> action_table_for_tests() { return kActions; }

// The pointer leads into the constant table and stays valid for the life of the program; an
// unknown name gives null.
const ActionSpec* find_action(std::string_view name) {
  const auto it = std::ranges::find(kActions, name, &ActionSpec::name);
  return it == kActions.end() ? nullptr : &*it;
}

// An unknown action counts as needing a token, so a caller without a valid one gets the token
// error and does not learn which names exist.
bool action_needs_token(std::string_view action) {
  const ActionSpec* spec = find_action(action);
  return spec == nullptr || spec->needs_token;
}

bool is_loopback_peer(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise. Only literal
  // addresses parse: a name such as localhost gives false.
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == kLoopback6) return true;
  const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  return mapped && bytes[12] == 127;
}

// ---- authentication ----

AccessVia decide_access(const AccessFacts& facts) {
  // Bindings and the legacy slot belong to origins, so without one only the hub token can open the
  // door.
  if (!facts.origin) return facts.hub_ok ? AccessVia::kViaHubToken : AccessVia::kRejected;
  if (facts.matched) return AccessVia::kViaBinding;
  // n is counted before pending and revoking entries are skipped, so an entry that cannot match
  // still closes this path to its origin.
  if (facts.n == 0 && facts.legacy_ok && is_unclaimed_or(facts.claimed_origin, *facts.origin)) {
    return AccessVia::kViaLegacySlot;
  }
  // An origin with bindings has to use their tokens, not the hub's. The second condition guards
  // the claim: if the legacy slot was claimed by A and holds the hub token's digest, B presenting
  // that token fails the check above, and would get in through the hub token below if this line
  // did not stop it.
  if (facts.n > 0 || facts.legacy_is_hub) return AccessVia::kRejected;
  if (facts.hub_ok) return AccessVia::kViaHubToken;
  return AccessVia::kRejected;
}

boost::asio::awaitable<AccessResult> authenticate_request(hub::HubState& state, std::string_view action,
                                                          const std::optional<std::string>& token,
                                                          const std::optional<std::string>& origin) {
  if (!token) co_return AccessResult{};
  std::string salt;
  std::optional<std::string> hub_digest;
  {
    // The salt and the digest are copied out so that the configuration lock is gone before the
    // roster is read.
    auto config = co_await state.config.read();
    salt = config->hub.token_salt;
    hub_digest = config->hub.token_hash;
  }
  // Every stored digest uses the same salt: the presented token is hashed once.
  const std::string presented = hash_token(salt, *token);
  const auto matches = [&presented](std::string_view digest) { return constant_time_equals(presented, digest); };
  AccessFacts facts;
  facts.hub_ok = hub_digest && matches(*hub_digest);
  // No roster entry can apply without an origin, so the file is not read at all.
  if (!origin) co_return AccessResult{decide_access(facts), std::nullopt};
  facts.origin = *origin;

  const ActionSpec* spec = find_action(action);
  const bool pending_ok = spec != nullptr && spec->pending_ok;
  std::optional<SlotKey> slot;
  std::optional<LegacyAccessSlot> legacy;
  {
    auto file = co_await state.roster().file().read();
    const auto candidates = bindings_for_origin(*file, *origin);
    facts.n = candidates.size();
    for (const BindingEntry* entry : candidates) {
      if (entry->state == BindingState::kRevoking) continue;
      // In the table only hub.binding_activate sets pending_ok; for every other action, an unknown
      // one included, a pending entry is passed over.
      if (entry->state == BindingState::kPending && !pending_ok) continue;
      for (const BrowserSlot& browser : entry->browser_slots) {
        // Browser slots are tried before the entry's own token, so a token that fits both is
        // credited to the slot. An empty digest means there is nothing to match and is skipped.
        if (!browser.token_hash.empty() && matches(browser.token_hash)) {
          slot = SlotKey{binding_key(*entry), browser.slot_id};
          break;
        }
      }
      if (slot) {
        facts.matched = true;
        break;
      }
      if (!entry->local_token_hash.empty() && matches(entry->local_token_hash)) {
        facts.matched = true;
        break;
      }
    }
    legacy = file->legacy_slot;
  }

  // The time of use is stamped after the roster lock is released. Only a browser slot gets a
  // stamp: a match on the entry's own token sets matched but leaves slot empty.
  if (slot) {
    const WallTime now = state.clock().wall_now();
    state.pairing().slot_last_used.with([&](auto& stamps) { stamps.insert_or_assign(*slot, now); });
  }
  if (legacy && !legacy->token_hash.empty()) {
    facts.legacy_ok = matches(legacy->token_hash);
    // This compares two stored digests and does not depend on the presented token; decide_access
    // needs it to keep a claimed legacy slot closed to other origins.
    facts.legacy_is_hub = hub_digest && constant_time_equals(legacy->token_hash, *hub_digest);
  }
  if (legacy && legacy->claimed_origin) facts.claimed_origin = *legacy->claimed_origin;
  co_return AccessResult{decide_access(facts), std::move(slot)};
}

// Upkeep after access was granted: the legacy slot is claimed for the origin that used it, or an
// origin's "legacy" entries get their real brand. A failed save is logged and the request goes on.
// Access through the hub token leaves nothing to do.
boost::asio::awaitable<void> run_access_follow_up(hub::HubState& state, AccessVia via, const std::string& origin) {
  if (via == AccessVia::kViaLegacySlot) {
    // An origin of no known brand still claims the slot, with an empty brand; the binding path
    // below stops in that case.
    const std::string brand = brand_for_origin(origin).value_or("");
    auto file = co_await state.roster().file().write();
    const Result<bool> claimed = claim_legacy_slot(*file, origin, brand);
    if (!claimed) {
      kLog.warn("legacy 槽认领落盘失败（不影响本次请求）: {}", claimed.error().text);
    } else if (*claimed) {
      kLog.info("legacy 槽已被 origin={} 认领（旧令牌自动接管）", origin);
    }
  } else if (via == AccessVia::kViaBinding) {
    const auto brand = brand_for_origin(origin);
    if (!brand) co_return;
    // Every binding request passes here: look under the shared lock first, so that requests of
    // all connections do not queue behind the exclusive one when nothing is left to back-fill.
    bool any_legacy = false;
    {
      auto file = co_await state.roster().file().read();
      any_legacy = std::ranges::any_of(
          file->entries, [&](const BindingEntry& e) { return e.origin == origin && e.brand == "legacy"; });
    }
    if (!any_legacy) co_return;
    // The shared lock ended with its scope, since asking for the exclusive one while holding it
    // would wait on itself. Another request may have changed the entries in between, so the
    // rebranding works on the file as it is now.
    auto file = co_await state.roster().file().write();
    const Result<bool> changed = rebrand_legacy_bindings(*file, origin, *brand);
    if (!changed) {
      kLog.warn("brand 回填落盘失败（不影响本次请求）: {}", changed.error().text);
    } else if (*changed) {
      kLog.info("brand 回填：origin={} 的 legacy 条目已回填 brand={}", origin, *brand);
    }
  }
}

// ---- registry ----

ActionRegistry::ActionRegistry() {
  // As the name is taken from the start, a later register_action for hub.info fails.
  handlers_.emplace("hub.info", std::make_shared<const ActionHandler>(hub_info_handler));
}

// A handler can be registered once, and only for a name in the table, because the row there
// decides which token and peer checks guard it.
Status ActionRegistry::register_action(std::string_view name, ActionHandler handler) {
  if (find_action(name) == nullptr) return failf("不在 action 表中，不能注册: {}", name);
  if (!handler) return failf("action 处理函数为空: {}", name);
  std::lock_guard lock(mutex_);
  // The null entry reserves the name and is filled in under the same lock, so find does not see it
  // empty in between.
  const auto [it, added] = handlers_.try_emplace(std::string(name), nullptr);
  if (!added) return failf("action 已注册: {}", name);
  it->second = std::make_shared<const ActionHandler>(std::move(handler));
  return {};
}

// The shared pointer keeps the handler alive after the mutex is released, so a handler runs
// without the registry lock and may take as long as it needs.
std::shared_ptr<const ActionHandler> ActionRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

// ---- dispatch ----

boost::asio::awaitable<WsReply> dispatch_ws_action(std::shared_ptr<hub::HubState> state, ConnectionContext& connection,
                                                   std::string text) {
  Result<WsRequest> parsed = read_request(text);
  // The parsed request is all that is needed from here on; a large text goes at once.
  std::string().swap(text);
  if (!parsed) {
    kLog.warn("WS 请求 JSON 解析失败: {}", parsed.error().text);
    // Nothing could be parsed, so there is no request id to echo and the reply carries an empty
    // one.
    co_return error_reply("", ErrorCode::kBadRequest, fmt::format("JSON 解析失败: {}", parsed.error().text));
  }
  const WsRequest request = std::move(*parsed);
  kLog.info("WS 请求：action={}", request.action);

  const ActionSpec* spec = find_action(request.action);
  // This comes before the token check, so a LAN peer is refused these actions whatever token it
  // presents. An unknown name has no row and goes on to the checks below.
  if (spec != nullptr && spec->loopback_only && !is_loopback_peer(connection.peer_address)) {
    kLog.warn("局域网来源的请求被拒：action={} peer={}", request.action, connection.peer_address);
    co_return error_reply(request.id, ErrorCode::kBadRequest, std::string(kLanRefusedMessage));
  }

  // Stays empty for an action that needs no token, which lets the handler tell "not checked" from
  // a granted access.
  std::optional<AccessVia> access;
  if (action_needs_token(request.action)) {
    const AccessResult result = co_await authenticate_request(*state, request.action, request.token, connection.origin);
    if (result.via == AccessVia::kRejected) {
      kLog.warn("WS 请求被拒：action={} token 无效或未配对", request.action);
      co_return error_reply(request.id, ErrorCode::kInvalidToken, std::string(kRejectedMessage));
    }
    // The mark outlasts this request: a later hub.info on the connection gets the full answer
    // without a token. Other actions are still authenticated request by request.
    connection.authenticated = true;
    access = result.via;
    // Awaited before the handler starts, so the handler already finds the slot claimed or the
    // brand filled in, unless saving failed.
    if (connection.origin) co_await run_access_follow_up(*state, result.via, *connection.origin);
  }

  // An action of the table without a registered handler gets the same reply as an unknown name.
  const std::shared_ptr<const ActionHandler> handler = spec != nullptr ? state->actions().find(spec->name) : nullptr;
  if (!handler) {
    co_return error_reply(request.id, ErrorCode::kBadRequest, fmt::format("未知 action: {}", request.action));
  }
  // The handler gets call by reference, and call lives in this coroutine's frame. Work that goes
  // on after the reply needs its own copies.
  ActionCall call{state, request, connection, access};
  WsReply reply = co_await (*handler)(call);
  // The id is set here for every handler, whatever the handler itself put there.
  reply.id = request.id;
  co_return reply;
}

// ---- hub.info ----

namespace {

bool active_entry(const BindingEntry& e) { return e.state == BindingState::kActive; }
// A row id that is present but empty counts as none.
bool entry_has_row(const BindingEntry& e) { return e.hub_row_id && !e.hub_row_id->empty(); }

// The row of an active binding of `origin`: the one of the last paired organisation, else the first.
std::optional<std::string> origin_row(const std::string& origin, std::span<const BindingEntry> entries,
                                      const std::optional<std::string>& last_paired_org_id) {
  // The scan goes on past the first usable entry to look for the last paired organisation. With
  // row r1 of organisation A and r2 of B, last paired B gives r2, while last paired C or none
  // gives r1.
  const BindingEntry* first = nullptr;
  for (const BindingEntry& entry : entries) {
    if (!active_entry(entry) || entry.origin != origin || !entry_has_row(entry)) continue;
    if (first == nullptr) first = &entry;
    if (last_paired_org_id && !last_paired_org_id->empty() && entry.org_id == *last_paired_org_id) {
      return entry.hub_row_id;
    }
  }
  if (first != nullptr) return first->hub_row_id;
  return std::nullopt;
}

}  // namespace

// Tries three sources in order: a row bound to the origin, the configured row unless the bindings
// contradict it, and the one row that the active bindings agree on. If they name several, the
// result is empty rather than a guess.
std::optional<std::string> resolve_cloud_hub_id(const std::optional<std::string>& origin,
                                                const std::optional<std::string>& configured_row_id,
                                                std::string_view configured_org_id,
                                                std::span<const BindingEntry> entries,
                                                const std::optional<std::string>& last_paired_org_id) {
  if (origin && !origin->empty()) {
    if (auto row = origin_row(*origin, entries, last_paired_org_id)) return row;
  }

  if (configured_row_id && !configured_row_id->empty()) {
    const std::string& row = *configured_row_id;
    const auto holds_row = [&](const BindingEntry& e) { return e.hub_row_id && *e.hub_row_id == row; };
    const bool any_holds = std::ranges::any_of(entries, holds_row);
    const bool active_holds =
        std::ranges::any_of(entries, [&](const BindingEntry& e) { return active_entry(e) && holds_row(e); });
    // One active binding with the configured row is enough to confirm it, whatever other entries
    // say.
    if (active_holds) return row;
    // A row held only by inactive entries counts as outdated and falls through. One that no entry
    // holds is kept, unless its organisation has an active binding with a row, which must then be
    // a different one. With h1 configured for organisation A and an active entry of A holding h2,
    // h1 is dropped and h2 can win below.
    if (!any_holds) {
      if (configured_org_id.empty() || entries.empty()) return row;
      const bool org_has_active_row = std::ranges::any_of(entries, [&](const BindingEntry& e) {
        return active_entry(e) && e.org_id == configured_org_id && entry_has_row(e);
      });
      if (!org_has_active_row) return row;
    }
  }

  // A set, so that bindings sharing a row count once: h2 and h2 give h2, h2 and h3 give nothing.
  // The views point into entries, hence the copy on return.
  std::set<std::string_view> rows;
  for (const BindingEntry& entry : entries) {
    if (active_entry(entry) && entry_has_row(entry)) rows.insert(*entry.hub_row_id);
  }
  if (rows.size() == 1) return std::string(*rows.begin());
  return std::nullopt;
}

boost::asio::awaitable<nlohmann::json> hub_info_data(hub::HubState& state, const std::optional<std::string>& origin,
                                                     bool paired) {
  // One look at the configuration and one at the roster: every request of every page passes here.
  std::optional<std::string> configured_row_id;
  std::string configured_org_id;
  std::string hub_local_id;
  std::optional<std::string> configured_name;
  {
    auto config = co_await state.config.read();
    configured_row_id = config->cloud.hub_row_id;
    configured_org_id = config->cloud.organization_id;
    hub_local_id = config->hub.hub_id;
    configured_name = config->hub.display_name;
  }
  // Read between the two locked scopes, so neither store is held while the pairing state is asked.
  const std::optional<std::string> last_paired = state.pairing().last_paired_org_id.get();
  std::optional<std::string> cloud_hub_id;
  std::optional<std::string> display_name;
  bool from_binding = false;
  {
    auto file = co_await state.roster().file().read();
    if (paired) {
      cloud_hub_id = resolve_cloud_hub_id(origin, configured_row_id, configured_org_id, file->entries, last_paired);
    } else if (origin && !origin->empty()) {
      // Before pairing a page learns only a row its own Origin is bound to, never the station's.
      cloud_hub_id = origin_row(*origin, file->entries, last_paired);
    }
    // The name on the binding that holds the chosen row wins over the configured one, which
    // remains the fallback when that binding has no name or no row was found.
    if (cloud_hub_id) {
      if (const BindingEntry* entry = find_binding_by_row_id(*file, *cloud_hub_id); entry && entry->display_name) {
        display_name = entry->display_name;
        from_binding = true;
      }
    }
  }
  if (!from_binding) display_name = std::move(configured_name);

  nlohmann::json data = nlohmann::json::object();
  data["app"] = kHubAppId;
  data["version"] = CORVANE_VERSION;
  data["platform"] = "linux";
  // The machine's name is told only to a paired caller.
  data["hostname"] = paired ? env::host_name() : std::string("unknown");
  // A missing value is sent as null, so the key is present in every answer.
  data["cloud_hub_id"] = cloud_hub_id ? nlohmann::json(*cloud_hub_id) : nlohmann::json(nullptr);
  data["hub_local_id"] = hub_local_id;
  data["display_name"] = display_name ? nlohmann::json(*display_name) : nlohmann::json(nullptr);
  data["capabilities"] = {"document_print", "scale_serial", "lumetra", "lumetra_play", "dimensioning"};
  co_return data;
}

// ---- small shared functions ----

StrAndIntParams read_str_and_uint_params(const nlohmann::json& params, std::string_view text_name,
                                         std::string_view integer_name) {
  // The two values are read independently: one that is missing or of the wrong type leaves its own
  // field at the default and raises no error.
  StrAndIntParams out;
  if (!params.is_object()) return out;
  if (const auto it = params.find(text_name); it != params.end() && it->is_string()) {
    out.text = it->get<std::string>();
  }
  if (const auto it = params.find(integer_name); it != params.end()) {
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      // A larger value would turn negative in the cast, so it is left out: 9223372036854775807 is
      // accepted, one more is not.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.integer = static_cast<std::int64_t>(value);
      }
    } else if (it->is_number_integer()) {
      // Negative numbers arrive here and are passed on unchanged, so a caller has to check the
      // sign. A value such as 3.0 is a float and matches neither branch.
      out.integer = it->get<std::int64_t>();
    }
  }
  return out;
}

// The result is one of two literals and does not depend on the lifetime of mode. " EDGE " gives
// "edge"; an empty or unknown mode gives "local".
std::string_view normalize_inference_mode(std::string_view mode) {
  return text::ascii_iequal(trim_blank(mode), "edge") ? "edge" : "local";
}

// Finds out whether the folder can be written to by writing a small file there. A missing folder
// is created and stays afterwards.
bool write_self_check_probe(std::filesystem::path folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  const std::filesystem::path probe = folder / ".hub-selfcheck-probe";
  // O_TRUNC allows for a probe left by an interrupted run, and mode 0600 keeps a new one to its
  // owner.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  constexpr std::string_view kBody = "ok";
  bool written = false;
  ssize_t n;
  // A signal that arrives before anything is written is no failure, so the write is repeated. A
  // short write is not continued: one byte of two counts as failed.
  do {
    n = ::write(fd, kBody.data(), kBody.size());
  } while (n < 0 && errno == EINTR);
  written = n == static_cast<ssize_t>(kBody.size());
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) written = false;
  ::unlink(probe.c_str());
  // By now the probe has been unlinked, whether or not the write succeeded; the outcome of the
  // unlink does not affect the result.
  return written;
}

}  // namespace corvane::ws
