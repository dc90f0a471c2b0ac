/*
 * Turns one detection event into execution records by walking the rules, then the actions of a
 * rule, then the devices an action reaches. The local helpers touch no shared state and settle the
 * area, the device filter, the route and the outcome; run_edge_automation chains them. Records are
 * first built in memory, and the organisation is looked up and the queue locked only when there is
 * something to store. Concurrent runs share the cooldown table and the queue, both behind locks.
 */
#include "core/edge/automation_engine.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::edge {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::edge::automation_engine"};

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The area the action is aimed at: a given one, the triggering one, or none.
std::optional<std::string> action_area(const EdgeAction& action, const std::optional<std::string>& trigger_area) {
  // Without a target zone the trigger's area is not used as a fallback: such an action reaches a
  // device only through its `device_ref`.
  if (!action.target_zone) return std::nullopt;
  if (const auto* zone = std::get_if<ExplicitZone>(&*action.target_zone)) return zone->zone_id;
  return trigger_area;
}

// Params that are no object, or a `device_ref` that is no string, count as no reference. With an
// area set, the action then reaches the whole area instead of one device.
std::optional<std::string> device_ref_of(const EdgeAction& action) {
  if (!action.params.is_object()) return std::nullopt;
  const auto it = action.params.find("device_ref");
  if (it == action.params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool names_device(const EdgeDevice& device, const std::string& ref) {
  return device.device_id == ref || device.device_code == ref;
}

// The devices the action reaches: those of its area, narrowed to the one its `device_ref` names;
// without an area only a `device_ref` selects a device.
std::vector<const EdgeDevice*> target_devices(const ManifestAutomations& automations,
                                              const std::optional<std::string>& area,
                                              const std::optional<std::string>& ref) {
  // The pointers refer into `automations.devices`, so the caller must keep that list alive and
  // unchanged while it uses them.
  std::vector<const EdgeDevice*> devices;
  for (const EdgeDevice& device : automations.devices) {
    if (area && device.area_id != area) continue;
    if (!area && !ref) continue;
    if (ref && !names_device(device, *ref)) continue;
    devices.push_back(&device);
    // When two devices match the reference, for example one by id and another by code, the first
    // in list order wins.
    if (ref) break;  // one device
  }
  return devices;
}

bool unreachable(const EdgeDevice& device) {
  return device.health_status == "offline" || !device.endpoint || device.endpoint->empty();
}

// The route for the device's owner; "local" when the owner is this hub.
std::string route_of(const DeviceOwner& owner, const std::string& this_hub) {
  // An empty hub id matches nothing. Otherwise an owner with an empty hub id would count as local
  // whenever this hub's own id is unknown.
  const auto is_this_hub = [&](const std::string& hub) { return !this_hub.empty() && hub == this_hub; };
  if (const auto* box = std::get_if<EdgeBoxOwner>(&owner)) return is_this_hub(box->hub_id) ? "local" : "cloud_relay";
  if (const auto* desktop = std::get_if<DesktopHubOwner>(&owner)) {
    return is_this_hub(desktop->hub_id) ? "local" : "hub_claim";
  }
  return "cloud_direct";
}

// The order of the cases matters: an unreachable device gives "failed" even under a shadow rule,
// and a shadow rule gives "proposed" whatever the route is. `record.route` must be set before the
// call.
void settle(EdgeActionRecord& record, const EdgeDevice& device, const EdgeRule& rule) {
  if (unreachable(device)) {
    record.status = "failed";
    record.error_code = std::string(kDeviceUnreachable);
  } else if (rule.shadow) {
    record.status = "proposed";
  } else if (record.route == "local") {
    // No device protocol is known here, so nothing is sent to the device.
    record.status = "failed";
    record.error_code = std::string(kExecutorUnavailable);
    record.error_params = json{{"reason", "no_local_executor"}};
  } else {
    record.status = "pending";  // the cloud relays it or the owning hub claims it
  }
}

}  // namespace

// The action index keeps two actions of one rule on the same device apart: rule "r1", event "e7",
// index 0 and device "d3" hash as "r1|e7|0|d3", the next action as "r1|e7|1|d3". Reordering a
// rule's actions therefore changes the keys.
std::string action_idempotency_key(std::string_view rule_id, std::string_view event_id, std::size_t action_index,
                                   std::string_view device_id) {
  return sha256_hex(fmt::format("{}|{}|{}|{}", rule_id, event_id, action_index, device_id));
}

AutomationEngine::AutomationEngine(std::weak_ptr<EdgeState> state, OrganizationSource organization,
                                   std::shared_ptr<const Clock> clock)
    : state_(std::move(state)),
      organization_(std::move(organization)),
      clock_(clock ? std::move(clock) : system_clock_ptr()) {}

// Check and mark happen under one lock, so of two workers firing the same rule for the same area
// at once, the second sees the first one's mark.
bool AutomationEngine::take_cooldown(const EdgeRule& rule, std::string_view area) {
  const MonoTime now = clock_->mono_now();
  // Cameras without a known area pass an empty area and so share one cooldown per rule.
  const std::string key = rule.id + "|" + std::string(area);
  return last_fired_.with([&](std::map<std::string, MonoTime>& table) {
    const auto it = table.find(key);
    if (rule.cooldown_s > 0 && it != table.end()) {
      // Elapsed time is cut to whole seconds: with a cooldown of 30, 29.9 s counts as 29 and is
      // refused, 30.0 s passes. `now` is read before the lock, so another worker may have stored a
      // later time; the negative test must come before the unsigned cast, which would turn such a
      // value into a huge one.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count();
      if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < rule.cooldown_s) return false;
    }
    // A refused attempt returns before this line, so the cooldown runs from the last firing and
    // not from the last try.
    table[key] = now;
    return true;
  });
}

asio::awaitable<std::vector<EdgeActionRecord>> AutomationEngine::run_edge_automation(
    EdgeAutomationTrigger trigger, ManifestAutomations automations, std::optional<AppliedActivations> activations) {
  std::vector<EdgeActionRecord> records;
  // Absent activations do not gate the event; the check applies only when a set was handed in.
  if (activations && !activation_allows_event(*activations, trigger.camera_id, trigger.detector_code)) {
    kLog.info("automation.blocked_unsubscribed: 事件 {}（{}／相机 {}／检测器 {}）无已应用激活项——零动作",
              trigger.event_id, trigger.event_code, trigger.camera_id, trigger.detector_code);
    co_return records;
  }
  // The strong reference keeps the state alive across the awaits below. If the state is already
  // gone, no route is "local" and the records are returned without being queued.
  const std::shared_ptr<EdgeState> state = state_.lock();
  const std::string this_hub = state ? state->engine_hub_id() : std::string();
  const std::optional<std::string> trigger_area = trigger_area_of(automations, trigger.camera_id);
  const std::string executed_at = format_rfc3339(clock_->wall_now(), TimeForm::kZMillis);
  // The event borrows `trigger.detail` by pointer; `trigger` is a by-value parameter and so lives
  // as long as this coroutine.
  const EdgeEvent event{trigger.event_code, trigger.priority, trigger.camera_id,
                        trigger.entity_key, &trigger.detail,  trigger.detector_code};

  for (const EdgeRule& rule : automations.rules) {
    if (!rule.enabled || !rule_matches_event_code(rule, trigger.event_code)) continue;
    if (!condition_matches(rule.condition, event)) {
      kLog.debug("automation.rule_skipped: {}", rule.id);
      continue;
    }
    // Tested last because it also marks the rule as fired: a disabled or non-matching rule must
    // not use up its cooldown. The mark stays even if the actions then reach no device.
    if (!take_cooldown(rule, trigger_area.value_or(""))) {
      kLog.debug("automation.cooldown: 规则 {} 冷却中（区域 {}）", rule.id, trigger_area.value_or(""));
      continue;
    }
    for (std::size_t index = 0; index < rule.actions.size(); ++index) {
      const EdgeAction& action = rule.actions[index];
      const std::optional<std::string> area = action_area(action, trigger_area);
      const std::optional<std::string> ref = device_ref_of(action);
      for (const EdgeDevice* device : target_devices(automations, area, ref)) {
        EdgeActionRecord record = new_edge_action_record();
        record.idempotency_key = action_idempotency_key(rule.id, trigger.event_id, index, device->device_id);
        record.hub_id = non_empty(this_hub);
        record.source_hub_id = trigger.hub_id;
        record.rule_id = rule.id;
        record.rule_version = rule.current_version;
        record.event_id = trigger.event_id;
        record.event_type = trigger.event_code;
        record.camera_id = trigger.camera_id;
        record.trigger_area_id = trigger_area;
        record.action_code = action.code;
        record.target_area_id = area;
        record.device_id = device->device_id;
        record.device_ref = ref;
        record.route = route_of(device->owner, this_hub);
        record.executed_at = executed_at;
        record.delayed = false;
        settle(record, *device, rule);
        records.push_back(std::move(record));
      }
    }
  }
  if (records.empty()) co_return records;

  std::optional<std::string> organization;
  // The organisation named by the activations wins; an empty one counts as missing and falls
  // through to the source.
  if (activations && activations->organization_id && !activations->organization_id->empty()) {
    organization = activations->organization_id;
  } else if (organization_) {
    organization = co_await organization_();
  }
  if (!organization || organization->empty()) {
    kLog.warn("automation: 未解析到组织标识，{} 条执行留痕未入队（事件 {}）", records.size(), trigger.event_id);
    co_return records;
  }
  for (EdgeActionRecord& record : records) record.organization_id = *organization;

  if (!state || !state->action_queue()) co_return records;
  // The write guard lives until the coroutine returns, so the rewrite on the blocking pool sees
  // the queue exactly as extended here.
  auto queue = co_await state->action_queue()->queue().write();
  for (const EdgeActionRecord& record : records) queue->entries.push_back(new_queue_entry(record, *clock_));
  // One rewrite per event; on failure the entries stay in memory for the next rewrite.
  const Status written = co_await runtime::run_blocking([&] { return rewrite_edge_action_queue(*queue); });
  if (!written) kLog.warn("{}", written.error().text);
  co_return records;
}

std::shared_ptr<AutomationEngine> install_automation_engine(const std::shared_ptr<EdgeState>& state,
                                                            OrganizationSource organization,
                                                            std::shared_ptr<const Clock> clock) {
  auto engine = std::make_shared<AutomationEngine>(state, std::move(organization), std::move(clock));
  // The hook owns the engine, which therefore lives on even if the caller drops the returned
  // pointer. The capture sits in the closure, not in the coroutine frame, so the closure must
  // outlive the runs started from it.
  state->set_run_automation([engine](EdgeAutomationTrigger trigger, ManifestAutomations automations,
                                     std::optional<AppliedActivations> activations) -> asio::awaitable<void> {
    (void)co_await engine->run_edge_automation(std::move(trigger), std::move(automations), std::move(activations));
  });
  return engine;
}

}  // namespace corvane::edge
