/*
 * Turns a page call, given as a name and a JSON object, into a body run on one of two threading
 * paths and one answer handed to a callback. A static table fixes the argument list, needed state
 * and run mode of each command, and the position of a row in it also picks the slot of the bound
 * body. Bodies are bound first; after that a routed call is looked up, then queued for the single
 * command thread or spawned as a coroutine. On both paths the managed state is checked, the
 * arguments are decoded, the body runs, and its result is turned into text.
 */
#include "app/command_router.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <pthread.h>

#include <fmt/format.h>

#include "core/runtime/task_runtime.hpp"

namespace corvane::app {
namespace {

// These arrays need static storage, because the table rows only hold spans over them. Their order
// is also the checking order: a call lacking both deviceId and name is refused for deviceId. A
// trailing true marks the argument as optional.
constexpr ArgSpec kArgs_register_printer[] = {{"deviceId", ArgType::kString},
                                              {"name", ArgType::kString},
                                              {"isDefault", ArgType::kBool},
                                              {"kind", ArgType::kString, true}};
constexpr ArgSpec kArgs_set_printer_kind[] = {{"deviceId", ArgType::kString}, {"kind", ArgType::kString}};
// Each size is optional on its own, so a call with wIn but no hIn passes decoding and the body has
// to deal with half a size. The paper change impact command below requires both.
constexpr ArgSpec kArgs_set_printer_paper[] = {
    {"deviceId", ArgType::kString}, {"wIn", ArgType::kF32, true}, {"hIn", ArgType::kF32, true}};
constexpr ArgSpec kArgs_set_default_label_printer[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_set_default_document_printer[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_remove_printer[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_prune_unselected_printers[] = {{"keepIds", ArgType::kStringList}};
constexpr ArgSpec kArgs_test_print[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_get_paper_change_impact[] = {
    {"deviceId", ArgType::kString}, {"wIn", ArgType::kF32}, {"hIn", ArgType::kF32}};
// Only the outer shape is checked for an object argument. The fields inside the entry reach the
// body unchecked.
constexpr ArgSpec kArgs_register_scale[] = {{"entry", ArgType::kObject}};
constexpr ArgSpec kArgs_set_default_scale[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_remove_scale[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_read_scale_weight[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_scale_test_read[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_scale_probe_read[] = {{"entry", ArgType::kObject}};
constexpr ArgSpec kArgs_start_scale_preview[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_stop_scale_preview[] = {{"deviceId", ArgType::kString}};
constexpr ArgSpec kArgs_resolve_browser_grant[] = {{"origin", ArgType::kString}, {"allow", ArgType::kBool}};
constexpr ArgSpec kArgs_revoke_browser_slot[] = {{"unbindKey", ArgType::kString}, {"slotId", ArgType::kString}};
// With both keys optional, null or an empty object is a valid call here, and the body tells what
// was given through has() or the opt_ getters.
constexpr ArgSpec kArgs_rename_hub[] = {{"bindingKey", ArgType::kString, true},
                                        {"displayName", ArgType::kString, true}};
constexpr ArgSpec kArgs_unbind_binding[] = {{"unbindKey", ArgType::kString}};
constexpr ArgSpec kArgs_force_remove_binding[] = {{"unbindKey", ArgType::kString}};
constexpr ArgSpec kArgs_open_binding_site[] = {{"url", ArgType::kString}};
constexpr ArgSpec kArgs_respond_diag_bundle[] = {{"requestId", ArgType::kString}, {"approved", ArgType::kBool}};
constexpr ArgSpec kArgs_get_log_tail[] = {{"lines", ArgType::kU64, true}};
constexpr ArgSpec kArgs_set_update_settings[] = {{"autoUpdate", ArgType::kBool}};
constexpr ArgSpec kArgs_set_confirm_before_install[] = {{"enabled", ArgType::kBool}};
constexpr ArgSpec kArgs_dismiss_update_banner[] = {{"version", ArgType::kString}};
// The integer types set the first range check: a negative diskCapGb, width, height or fps is
// refused while decoding, but a negative ringHours passes as a signed value and is left to the
// body.
constexpr ArgSpec kArgs_save_lumetra_settings[] = {
    {"enabled", ArgType::kBool},  {"sourceType", ArgType::kString}, {"device", ArgType::kString},
    {"ringHours", ArgType::kI64}, {"diskCapGb", ArgType::kU64},     {"width", ArgType::kU32},
    {"height", ArgType::kU32},    {"fps", ArgType::kU32},           {"captureAuto", ArgType::kBool}};
constexpr ArgSpec kArgs_set_lumetra_rtsp_secret[] = {{"username", ArgType::kString}, {"password", ArgType::kString}};
constexpr ArgSpec kArgs_set_vision_rtsp_secret[] = {
    {"sourceId", ArgType::kString}, {"username", ArgType::kString}, {"password", ArgType::kString}};
constexpr ArgSpec kArgs_clear_vision_rtsp_secret[] = {{"sourceId", ArgType::kString}};
// The params key must be present, but its value may be anything, even null or a number, so the
// body cannot assume an object.
constexpr ArgSpec kArgs_dimensioning_measure[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_measure_live[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_calibrate[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_calibrate_live[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_calibrate_dual[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_pad_calibrate[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_pad_calibrate_live[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_history_page[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_export_csv[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_redispatch[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_set_dispatch[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_dimensioning_dispatch_test[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_station_set_scene_type[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_station_set_support_mode[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_station_set_retention[] = {{"params", ArgType::kJson}};
constexpr ArgSpec kArgs_station_factory_reset[] = {{"params", ArgType::kJson}};

// The row index links a command to its body slot, so the lookup, binding and routing all depend on
// this one array. A body may rely only on the state whose bits its row sets; other pointers in
// ManagedState may be null when it runs. An empty argument list means that whatever the page
// passes is ignored. A new name must fit the length bounds below or it can never be found.
constexpr CommandSpec kTable[] = {
    {"cmd_list_configured_printers", {}, kNeedHub, RunMode::kInline},
    {"cmd_register_printer", kArgs_register_printer, kNeedHub, RunMode::kInline},
    {"cmd_set_printer_kind", kArgs_set_printer_kind, kNeedHub, RunMode::kInline},
    {"cmd_set_printer_paper", kArgs_set_printer_paper, kNeedHub, RunMode::kInline},
    {"cmd_set_default_label_printer", kArgs_set_default_label_printer, kNeedHub, RunMode::kInline},
    {"cmd_set_default_document_printer", kArgs_set_default_document_printer, kNeedHub, RunMode::kInline},
    {"cmd_remove_printer", kArgs_remove_printer, kNeedHub, RunMode::kInline},
    {"cmd_prune_unselected_printers", kArgs_prune_unselected_printers, kNeedHub, RunMode::kInline},
    {"cmd_discover_printers", {}, 0, RunMode::kTask},
    {"cmd_test_print", kArgs_test_print, kNeedHub, RunMode::kTask},
    {"cmd_get_paper_change_impact", kArgs_get_paper_change_impact, kNeedHub, RunMode::kTask},
    {"cmd_list_configured_scales", {}, kNeedHub, RunMode::kInline},
    {"cmd_register_scale", kArgs_register_scale, kNeedHub, RunMode::kInline},
    {"cmd_set_default_scale", kArgs_set_default_scale, kNeedHub, RunMode::kInline},
    {"cmd_remove_scale", kArgs_remove_scale, kNeedHub, RunMode::kInline},
    {"cmd_list_scale_presets", {}, 0, RunMode::kInline},
    {"cmd_discover_scales", {}, 0, RunMode::kInline},
    {"cmd_read_scale_weight", kArgs_read_scale_weight, 0, RunMode::kInline},
    {"cmd_scale_test_read", kArgs_scale_test_read, kNeedHub, RunMode::kTask},
    {"cmd_scale_probe_read", kArgs_scale_probe_read, kNeedHub, RunMode::kTask},
    {"cmd_start_scale_preview", kArgs_start_scale_preview, kNeedHub | kNeedScalePreviews | kNeedApp, RunMode::kTask},
    {"cmd_stop_scale_preview", kArgs_stop_scale_preview, kNeedScalePreviews, RunMode::kInline},
    {"cmd_get_pairing_code", {}, kNeedHub, RunMode::kInline},
    {"cmd_regenerate_pairing_code", {}, kNeedHub, RunMode::kInline},
    {"cmd_get_standalone_pairing_code", {}, kNeedHub, RunMode::kInline},
    {"cmd_regenerate_standalone_pairing_code", {}, kNeedHub, RunMode::kInline},
    {"cmd_get_pending_browser_grant", {}, kNeedHub, RunMode::kInline},
    {"cmd_resolve_browser_grant", kArgs_resolve_browser_grant, kNeedHub, RunMode::kInline},
    {"cmd_show_main_window", {}, kNeedApp, RunMode::kInline},
    {"cmd_get_identity_view", {}, kNeedHub, RunMode::kTask},
    {"cmd_get_bindings_view", {}, kNeedHub, RunMode::kTask},
    {"cmd_revoke_browser_slot", kArgs_revoke_browser_slot, kNeedHub, RunMode::kTask},
    {"cmd_rename_hub", kArgs_rename_hub, kNeedHub, RunMode::kTask},
    {"cmd_unbind_binding", kArgs_unbind_binding, kNeedHub, RunMode::kTask},
    {"cmd_force_remove_binding", kArgs_force_remove_binding, kNeedHub, RunMode::kTask},
    {"cmd_get_hub_info", {}, kNeedHub, RunMode::kTask},
    {"cmd_get_ws_status", {}, kNeedHub, RunMode::kInline},
    {"cmd_force_takeover_port", {}, kNeedHub, RunMode::kTask},
    {"cmd_get_startup_mode", {}, kNeedStartupMode, RunMode::kInline},
    {"cmd_get_setup_done", {}, kNeedHub, RunMode::kInline},
    {"cmd_complete_setup", {}, kNeedHub, RunMode::kInline},
    {"cmd_open_binding_site", kArgs_open_binding_site, 0, RunMode::kInline},
    {"cmd_get_host_info", {}, 0, RunMode::kTask},
    {"cmd_run_selfcheck", {}, kNeedHub, RunMode::kTask},
    {"cmd_get_selfcheck_state", {}, kNeedHub, RunMode::kInline},
    {"cmd_get_diag_bundle_pending", {}, kNeedHub, RunMode::kInline},
    {"cmd_respond_diag_bundle", kArgs_respond_diag_bundle, kNeedHub, RunMode::kTask},
    {"cmd_send_diag_bundle", {}, kNeedHub, RunMode::kTask},
    {"cmd_get_log_tail", kArgs_get_log_tail, 0, RunMode::kInline},
    {"cmd_get_full_log_text", {}, 0, RunMode::kInline},
    {"cmd_get_log_path", {}, 0, RunMode::kInline},
    {"cmd_open_log_dir", {}, 0, RunMode::kInline},
    {"cmd_get_update_status", {}, kNeedUpdater, RunMode::kInline},
    {"cmd_get_update_settings", {}, kNeedUpdater, RunMode::kInline},
    {"cmd_set_update_settings", kArgs_set_update_settings, kNeedUpdater, RunMode::kInline},
    {"cmd_set_confirm_before_install", kArgs_set_confirm_before_install, kNeedUpdater, RunMode::kInline},
    {"cmd_dismiss_update_banner", kArgs_dismiss_update_banner, 0, RunMode::kInline},
    {"cmd_clear_auto_update_notice", {}, 0, RunMode::kInline},
    {"cmd_check_update", {}, kNeedUpdater, RunMode::kTask},
    {"cmd_download_and_install_update", {}, kNeedUpdater, RunMode::kTask},
    {"cmd_get_rollback_info", {}, 0, RunMode::kInline},
    {"cmd_do_rollback", {}, kNeedUpdater, RunMode::kTask},
    {"cmd_get_boot_notice", {}, 0, RunMode::kInline},
    {"cmd_mark_app_ready", {}, kNeedUpdater, RunMode::kInline},
    {"cmd_restart_app", {}, kNeedApp, RunMode::kInline},
    {"cmd_exit_app", {}, kNeedApp, RunMode::kInline},
    {"cmd_get_lumetra_state", {}, kNeedHub, RunMode::kTask},
    {"cmd_save_lumetra_settings", kArgs_save_lumetra_settings, kNeedHub, RunMode::kInline},
    {"cmd_remove_pack_camera", {}, kNeedHub, RunMode::kInline},
    {"cmd_set_lumetra_rtsp_secret", kArgs_set_lumetra_rtsp_secret, kNeedHub, RunMode::kInline},
    {"cmd_clear_lumetra_rtsp_secret", {}, kNeedHub, RunMode::kInline},
    {"cmd_set_vision_rtsp_secret", kArgs_set_vision_rtsp_secret, kNeedHub, RunMode::kInline},
    {"cmd_clear_vision_rtsp_secret", kArgs_clear_vision_rtsp_secret, kNeedHub, RunMode::kInline},
    {"cmd_open_lumetra_folder", {}, kNeedHub, RunMode::kTask},
    {"cmd_refresh_camera_discovery", {}, kNeedHub, RunMode::kTask},
    {"cmd_open_camera_privacy_settings", {}, 0, RunMode::kInline},
    {"cmd_request_camera_access", {}, 0, RunMode::kInline},
    {"cmd_dimensioning_status", {}, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_measure", kArgs_dimensioning_measure, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_measure_live", kArgs_dimensioning_measure_live, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_preview", {}, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_calibrate", kArgs_dimensioning_calibrate, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_calibrate_live", kArgs_dimensioning_calibrate_live, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_calibrate_dual", kArgs_dimensioning_calibrate_dual, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_pad_calibrate", kArgs_dimensioning_pad_calibrate, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_pad_calibrate_live", kArgs_dimensioning_pad_calibrate_live, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_flush_queue", {}, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_history_page", kArgs_dimensioning_history_page, 0, RunMode::kTask},
    {"cmd_dimensioning_export_csv", kArgs_dimensioning_export_csv, 0, RunMode::kTask},
    {"cmd_dimensioning_redispatch", kArgs_dimensioning_redispatch, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_dispatch_config", {}, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_set_dispatch", kArgs_dimensioning_set_dispatch, kNeedHub, RunMode::kTask},
    {"cmd_dimensioning_dispatch_test", kArgs_dimensioning_dispatch_test, kNeedHub, RunMode::kTask},
    {"cmd_station_settings", {}, kNeedHub, RunMode::kTask},
    {"cmd_station_set_scene_type", kArgs_station_set_scene_type, kNeedHub, RunMode::kTask},
    {"cmd_station_set_support_mode", kArgs_station_set_support_mode, kNeedHub, RunMode::kTask},
    {"cmd_station_set_retention", kArgs_station_set_retention, 0, RunMode::kTask},
    {"cmd_station_unbind", {}, kNeedHub, RunMode::kTask},
    {"cmd_station_factory_reset", kArgs_station_factory_reset, kNeedHub, RunMode::kTask},
};

// These bounds must match the shortest and longest names in the table: cmd_exit_app has 12 bytes
// and cmd_regenerate_standalone_pairing_code has 38. Widen them when a row falls outside.
constexpr std::size_t kMinNameBytes = 12;
constexpr std::size_t kMaxNameBytes = 38;

}  // namespace

// The span covers static storage, so it stays valid for the whole run.
std::span<const CommandSpec> command_table_for_tests() { return kTable; }

// The result points into the table itself, not at a copy. Callers depend on that when they
// subtract the start of the table to get the row index.
const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kMinNameBytes || name.size() > kMaxNameBytes) return nullptr;
  for (const CommandSpec& spec : kTable) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

// ---- rejection texts ----

std::string not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

// The state is named by its type, for example: state not managed for field `HubState` on command
// `cmd_get_hub_info`.
std::string missing_state_text(std::string_view command, std::string_view state) {
  return fmt::format("state not managed for field `{}` on command `{}`", state, command);
}

// The key and the command each appear twice, as in: invalid args `deviceId` for command
// `cmd_test_print`: command cmd_test_print missing required key deviceId.
std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// An error without a code passes through as plain text, so the receiver must accept both plain
// text and a JSON object.
std::string bridge_failure_text(const Error& error) {
  if (error.code.empty()) return error.text;
  nlohmann::json out = nlohmann::json::object();
  out["code"] = error.code;
  out["message"] = error.text;
  // The replace handler swaps invalid UTF-8 in the message for the replacement character. The
  // default handler would throw here, and the failure itself could then not be reported.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- argument decoding ----

namespace {

// How a JSON value is named in a decoding reason.
std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // Unsigned values need their own case: 18446744073709551615 read as a signed integer would be
    // shown as -1.
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // Dumping the string keeps its quotes and escapes, so an empty string or a line break remains
    // visible in the reason.
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// For the text yes given where a boolean is due, this yields: invalid type: string "yes", expected
// a boolean.
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

// One value checked (and normalised) for its type; the error is the decoder's reason.
Result<Json> decode_value(ArgType type, const nlohmann::json& v) {
  // Values are checked strictly and not coerced: the string "5" is no integer and the number 1 is
  // no boolean. The getters of CommandArgs build on the stored types chosen here.
  switch (type) {
    case ArgType::kString:
      if (!v.is_string()) return fail(invalid_type(v, "a string"));
      return Json(v.get<std::string>());
    case ArgType::kBool:
      if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
      return Json(v.get<bool>());
    case ArgType::kI64:
      // The JSON library counts unsigned values as integers too, and its parser stores
      // non-negative numbers as unsigned. This line therefore takes the signed ones, such as -3,
      // and the next branch takes the rest.
      if (v.is_number_integer() && !v.is_number_unsigned()) return Json(v.get<std::int64_t>());
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // The largest accepted value is 9223372036854775807; one more would turn negative in the
        // cast below.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
        }
        return Json(static_cast<std::int64_t>(u));
      }
      // Numbers with a fraction end up here, so 2.5 is refused as a floating point value and not
      // rounded.
      return fail(invalid_type(v, "i64"));
    case ArgType::kU64:
    case ArgType::kU32: {
      const char* name = type == ArgType::kU64 ? "u64" : "u32";
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 4294967295 passes for a u32 and 4294967296 is refused, which is why the later narrowing
        // in CommandArgs::u32 loses nothing for such keys.
        if (type == ArgType::kU32 && u > std::numeric_limits<std::uint32_t>::max()) {
          return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
        }
        return Json(u);
      }
      if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
        // A non-negative number can still be stored as signed when the JSON was built in code and
        // not parsed. Converting it and calling again applies the same u32 limit; the second call
        // takes the unsigned branch, so the recursion ends there.
        return decode_value(type, nlohmann::json(static_cast<std::uint64_t>(i)));
      }
      return fail(invalid_type(v, name));
    }
    case ArgType::kF32:
      if (!v.is_number()) return fail(invalid_type(v, "f32"));
      // Whole numbers are welcome too, so 4 becomes 4.0. The value is rounded to float precision
      // before it is stored, and 0.1 is then kept as roughly 0.100000001.
      return Json(static_cast<float>(v.get<double>()));
    case ArgType::kStringList: {
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      Json out = Json::array();
      for (const auto& item : v) {
        // One wrong item refuses the whole list: ["a", 3] fails with: invalid type: integer `3`,
        // expected a string. An empty list passes. CommandArgs::strings relies on this check when
        // it reads items without testing them.
        if (!item.is_string()) return fail(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
      }
      return out;
    }
    case ArgType::kObject:
      if (!v.is_object()) return fail(invalid_type(v, "a map"));
      // The copy changes from the sorted to the ordered JSON type. The incoming type already sorts
      // object keys, so the order in which the page wrote them is not available to the body.
      return Json(v);
    case ArgType::kJson: return Json(v);
  }
  // Reached only for a value outside the enumeration; the cases above cover each named type.
  return fail("unknown argument type");
}

}  // namespace

Result<CommandArgs> decode_args(const CommandSpec& command, const nlohmann::json& args) {
  Json values = Json::object();
  // A command without arguments never looks at what was passed, so even an array or a string is
  // accepted here.
  if (command.args.empty()) return CommandArgs(std::move(values));
  // An empty call counts as an empty object; anything else that is not an object cannot carry keys.
  if (!args.is_object() && !args.is_null()) {
    // No single key is at fault when the whole value has the wrong shape, so the first declared
    // key stands in for it. This applies even if all keys are optional: a bare 5 sent to
    // cmd_get_log_tail is refused under lines.
    return fail(invalid_args_text(command.name, command.args.front().key,
                                  fmt::format("expected a JSON object carrying the key {}", command.args.front().key)));
  }
  // The loop follows the declared arguments and not the incoming keys. Unknown keys are therefore
  // dropped silently, and the first bad argument ends the decoding.
  for (const ArgSpec& arg : command.args) {
    // Stays null when the key is absent, and also for each key when the whole call was null, so
    // both cases share the handling below.
    const nlohmann::json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) value = &*it;
    }
    // Null counts as absent for an optional argument, but for a required one it gets its own
    // reason, "invalid type: null, expected a value", instead of the missing key text. A kJson
    // argument skips this branch when null and keeps the null as its value.
    if (value == nullptr || (value->is_null() && arg.type != ArgType::kJson)) {
      // Nothing is stored for a skipped optional key, which lets has() and the opt_ getters tell
      // it from a given zero or empty text.
      if (arg.optional) continue;
      if (value == nullptr) return fail(missing_key_text(command.name, arg.key));
      return fail(invalid_args_text(command.name, arg.key, invalid_type(*value, "a value")));
    }
    auto decoded = decode_value(arg.type, *value);
    if (!decoded) return fail(invalid_args_text(command.name, arg.key, decoded.error().text));
    values[std::string(arg.key)] = std::move(*decoded);
  }
  return CommandArgs(std::move(values));
}

// ---- decoded arguments ----

namespace {
// CommandArgs::object returns a reference, so an absent key needs a null value that outlives the
// call.
const Json kNull;
}

bool CommandArgs::has(std::string_view key) const { return values_.contains(key); }

// An absent key and a given empty string look the same here; use opt_text where the difference
// matters.
std::string CommandArgs::text(std::string_view key) const { return opt_text(key).value_or(std::string()); }

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// False stands for a given false, an absent key and a value of another type alike.
bool CommandArgs::boolean(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->is_boolean() && it->get<bool>();
}

// Returns 0 for an absent key, with no optional variant to tell it from a given 0. has() makes
// that distinction.
std::int64_t CommandArgs::i64(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::uint64_t CommandArgs::u64(std::string_view key) const { return opt_u64(key).value_or(0); }

std::optional<std::uint64_t> CommandArgs::opt_u64(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_number()) return std::nullopt;
  // The getter must fit the declared type, since the library converts between number types without
  // complaint: a kI64 argument of -1 read here would come out as 18446744073709551615.
  return it->get<std::uint64_t>();
}

// The cast drops the upper 32 bits, so use it for kU32 keys: a kU64 value of 4294967296 would read
// as 0.
std::uint32_t CommandArgs::u32(std::string_view key) const { return static_cast<std::uint32_t>(u64(key)); }

float CommandArgs::f32(std::string_view key) const { return opt_f32(key).value_or(0.0f); }

std::optional<float> CommandArgs::opt_f32(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_number()) return std::nullopt;
  return it->get<float>();
}

std::vector<std::string> CommandArgs::strings(std::string_view key) const {
  std::vector<std::string> out;
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_array()) return out;
  // Reading an item that is not a string would throw; decoding as kStringList has already ruled
  // that out.
  for (const auto& item : *it) out.push_back(item.get<std::string>());
  return out;
}

// The reference points into this object and must not outlive it. During a routed call the
// arguments live until the body has finished, so a body that keeps the value for later work has to
// copy it.
const Json& CommandArgs::object(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? kNull : *it;
}

// ---- the router ----

namespace {

// The first managed state the command takes that is not registered.
std::optional<std::string_view> missing_state(const CommandSpec& spec, const ManagedState& state) {
  // The order of these tests decides which state is named when several are missing.
  // cmd_start_scale_preview needs the bits 1, 4 and 16; if both the previews and the app are null,
  // the refusal names ScalePreviews.
  if ((spec.needs & kNeedHub) && !state.hub) return "HubState";
  if ((spec.needs & kNeedStartupMode) && !state.startup_mode) return "StartupMode";
  if ((spec.needs & kNeedScalePreviews) && !state.scale_previews) return "ScalePreviews";
  if ((spec.needs & kNeedUpdater) && !state.updater) return "UpdaterShared";
  if ((spec.needs & kNeedApp) && !state.app) return "AppHandle";
  return std::nullopt;
}

// Steps (a) and (b): state, then arguments.
Result<CommandArgs> prepare(const CommandSpec& spec, const ManagedState& state, const nlohmann::json& args) {
  // State comes first, so a call with bad arguments and no hub is refused for the hub. The body
  // runs only after both checks pass.
  if (auto missing = missing_state(spec, state)) return fail(missing_state_text(spec.name, *missing));
  return decode_args(spec, args);
}

void deliver(const Reply& reply, Result<Json> result) {
  if (!result) {
    reply(std::unexpected(std::move(result.error())));
    return;
  }
  std::string text;
  try {
    // Dumping throws when a string in the result is not valid UTF-8. The catch turns that into a
    // failed answer, so the page is not left waiting.
    text = result->dump();
  } catch (const std::exception& e) {
    reply(fail(e.what()));
    return;
  }
  // This call stands outside the try block, so an exception thrown by the callback cannot lead to
  // a second answer.
  reply(std::move(text));
}

// The arguments and the reply are taken by value because the coroutine outlives the route() call
// that made it. The references refer to the static table, the body slots and the router's own
// members, so the router has to outlive the coroutine.
boost::asio::awaitable<void> run_task_call(const CommandSpec& spec, const TaskBody& body, nlohmann::json args,
                                           Reply reply, const ManagedState& state, runtime::TaskRuntime& rt) {
  auto decoded = prepare(spec, state, args);
  if (!decoded) {
    reply(std::unexpected(std::move(decoded.error())));
    co_return;
  }
  bool skipped = false;
  // The context only refers to locals of this coroutine frame, which stay alive across the await.
  // A body must not keep the context for work that goes on after it has returned.
  const CommandContext ctx{spec, *decoded, state, rt, &skipped};
  // The result type needs some starting value; the body's result or the caught failure replaces it
  // before it is delivered.
  Result<Json> result = fail("");
  try {
    result = co_await body(ctx);
  } catch (const std::exception& e) {
    result = fail(fmt::format("command {} failed: {}", spec.name, e.what()));
  }
  // A skipped answer stays skipped even if the body fails afterwards, so a body should call
  // skip_answer() only when it really wants silence.
  if (!skipped) deliver(reply, std::move(result));
}

}  // namespace

// The bodies are read without a lock, which is why binding has to be finished before calls arrive.
// The mutex guards just the queue and the stopping flag.
struct CommandRouter::Impl {
  explicit Impl(std::size_t task_threads) : runtime(task_threads, "window") {}

  // Both lists have one slot per table row, whatever its mode, so the same index fits either. An
  // empty function marks a row without a body. The lists are never resized, and pending calls rely
  // on this because they hold references to the slots.
  std::vector<InlineBody> inline_bodies = std::vector<InlineBody>(std::size(kTable));
  std::vector<TaskBody> task_bodies = std::vector<TaskBody>(std::size(kTable));

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread command_thread;

  runtime::TaskRuntime runtime;

  void command_loop() {
    for (;;) {
      // Declared inside the loop so that the arguments and the callback held by a finished job are
      // released before the thread waits again.
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wake-ups as well as jobs queued or a stop requested before
        // the thread got here.
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        // Tested before the queue is touched, so a stop wins over waiting jobs.
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      // Runs with the mutex released, so route() can add jobs meanwhile. A slow inline body still
      // holds up all inline calls behind it.
      job();
    }
  }
};

CommandRouter::CommandRouter(ManagedState state, std::size_t task_threads)
    : state_(std::move(state)), impl_(std::make_unique<Impl>(task_threads)) {
  // The thread captures the plain Impl pointer, which stays valid because the destructor joins the
  // thread before the Impl is freed. It starts in the constructor body, when the state and the
  // Impl are complete.
  impl_->command_thread = std::thread([impl = impl_.get()] {
    // Linux limits thread names to 15 characters, and this one has 14; a longer name would be
    // refused and not set.
    pthread_setname_np(pthread_self(), "window-command");
    impl->command_loop();
  });
}

CommandRouter::~CommandRouter() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that the change cannot slip in between the thread's test of the flag
    // and its going to sleep, which would lose the wake-up.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // Waits for a job that is already running. The task runtime is stopped only afterwards, since an
  // inline body may be using it through its context. The router must not be destroyed on the
  // command thread, for example from a reply, as the thread would then join itself.
  impl_->command_thread.join();
  impl_->runtime.stop();
  impl_->runtime.join();
}

runtime::TaskRuntime& CommandRouter::task_runtime() { return impl_->runtime; }

namespace {
Result<std::size_t> row_of(std::string_view name, RunMode mode) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return failf("no command {} in the table", name);
  // A body of the wrong kind would land in a list that route() does not consult for this row, so
  // the mismatch is refused at binding time.
  if (spec->mode != mode)
    return failf("command {} runs {}", name, spec->mode == RunMode::kInline ? "inline" : "as a task");
  // The distance from the start of the table is the index: cmd_set_printer_kind is the third row
  // and gives 2.
  return static_cast<std::size_t>(spec - kTable);
}
}  // namespace

// Binding the same name again replaces the earlier body without an error. The status must be
// checked, because a refused name leaves its row unbound and route() then returns false for it.
Status CommandRouter::bind_inline(std::string_view name, InlineBody body) {
  auto row = row_of(name, RunMode::kInline);
  if (!row) return std::unexpected(row.error());
  impl_->inline_bodies[*row] = std::move(body);
  return ok();
}

Status CommandRouter::bind_task(std::string_view name, TaskBody body) {
  auto row = row_of(name, RunMode::kTask);
  if (!row) return std::unexpected(row.error());
  impl_->task_bodies[*row] = std::move(body);
  return ok();
}

// True means only that the call was accepted: missing state, bad arguments and body failures
// arrive later through the reply. On false the reply has not been called, so the caller must still
// answer and should keep its own copy if it moved the callback in.
bool CommandRouter::route(std::string_view name, nlohmann::json args, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  const auto row = static_cast<std::size_t>(spec - kTable);
  if (spec->mode == RunMode::kTask) {
    const TaskBody& body = impl_->task_bodies[row];
    if (!body) return false;
    impl_->runtime.spawn(run_task_call(*spec, body, std::move(args), std::move(reply), state_, impl_->runtime));
    return true;
  }
  const InlineBody& body = impl_->inline_bodies[row];
  if (!body) return false;
  // The job owns its arguments and callback, while the row and the body are referred to in place.
  // Everything in it must be copyable, because the queue stores std::function objects.
  auto job = [this, spec, &body, args = std::move(args), reply = std::move(reply)] {
    // State and arguments are checked when the job's turn comes, on the command thread, so the
    // calling thread does not pay for decoding.
    auto decoded = prepare(*spec, state_, args);
    if (!decoded) {
      reply(std::unexpected(std::move(decoded.error())));
      return;
    }
    bool skipped = false;
    const CommandContext ctx{*spec, *decoded, state_, impl_->runtime, &skipped};
    Result<Json> result = fail("");
    try {
      result = body(ctx);
    } catch (const std::exception& e) {
      result = failf("command {} failed: {}", spec->name, e.what());
    }
    if (!skipped) deliver(reply, std::move(result));
  };
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(job));
  }
  // One wake-up is enough, as a single thread waits on the queue. It comes after the lock is
  // released, so the woken thread does not run straight into a held mutex.
  impl_->wake.notify_one();
  return true;
}

}  // namespace corvane::app
