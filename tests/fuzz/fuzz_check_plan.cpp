// The cloud's check plan rows (read_check_plan) on arbitrary JSON: nothing throws, a plan is read
// only with its five required texts not blank, optional texts are absent unless not blank, and the
// plan's event row and context text serialise and carry the plan's own fields.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/lumetra/cloud_sync/check_plans.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using nlohmann::json;
namespace lumetra = corvane::lumetra;

namespace {

// The row's member when it is a text that is not blank.
std::optional<std::string> text_of(const json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string() || corvane::text::is_blank(it->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json value = json::parse(fuzz::as_text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  // A row alone, and each element of a reply that is a list of them.
  const json rows = value.is_array() ? value : json::array({value});
  for (const json& row : rows) {
    const std::optional<lumetra::CheckPlan> plan = lumetra::read_check_plan(row);
    const bool complete = row.is_object() && text_of(row, "id") && text_of(row, "window_id") &&
                          text_of(row, "organization_id") && text_of(row, "check_kind") &&
                          text_of(row, "trigger_point");
    FUZZ_CHECK(plan.has_value() == complete, "a plan is read exactly when its required texts are there");
    if (!plan) continue;
    FUZZ_CHECK(plan->id == *text_of(row, "id") && plan->window_id == *text_of(row, "window_id") &&
                   plan->organization_id == *text_of(row, "organization_id") &&
                   plan->check_kind == *text_of(row, "check_kind") &&
                   plan->trigger_point == *text_of(row, "trigger_point"),
               "the required texts are the row's as written");
    FUZZ_CHECK(plan->station_id == text_of(row, "station_id"), "a station only when a text that is not blank");
    FUZZ_CHECK(plan->shipment_id == text_of(row, "shipment_id"), "a shipment only when a text that is not blank");
    FUZZ_CHECK(plan->expected == (row.contains("expected") ? row.at("expected") : json::object()),
               "the expectation as written, {} when missing");
    if (plan->created_at) FUZZ_CHECK(row.at("created_at").is_string(), "a creation time only from a text");

    const lumetra::CheckVerdict verdict{"pass", 0.5, "fuzz"};
    const json event = lumetra::plan_event_row(*plan, verdict, true, corvane::WallTime{});
    FUZZ_CHECK(event.at("window_id") == plan->window_id && event.at("payload").at("plan_id") == plan->id,
               "the event row names the plan and its window");
    (void)event.dump();
    const json context = json::parse(lumetra::check_context_json(*plan), nullptr, false);
    FUZZ_CHECK(!context.is_discarded() && context.at("window_id") == plan->window_id,
               "the context text is JSON naming the window");
  }
  return 0;
}
