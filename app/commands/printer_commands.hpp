#pragma once
// The window's printer commands: the configured printer list and its changes (kind, paper, default
// roles, removal, the setup's pruning), printer discovery, and the test print (a ZPL label, or a
// PDF page on a document printer).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/command_router.hpp"
#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/printer_scale_entries.hpp"
#include "core/devices/printer/discovery.hpp"
#include "core/devices/printer/printer_context.hpp"
#include "core/hub/hub_state.hpp"

namespace corvane::app {

struct PrinterCommandLimits {
  std::chrono::milliseconds test_label{25'000};
  std::chrono::milliseconds test_page{120'000};
};

struct PrinterCommandDeps {
  devices::DiscoverPrintersFn discover;  // empty: discovery finds nothing
  PrinterCommandLimits limits;
  std::shared_ptr<const Clock> clock;  // empty: the system clock
  devices::PrinterContext printer;     // how prints reach the printers; default: the real ones
};

// Binds the eleven printer commands.
void bind_printer_commands(CommandRouter& router, PrinterCommandDeps deps);

// ---- configuration commands (blocking lock: command thread only) ----

// The printers in configuration order, paper in its compact text form.
Json printers_json(const std::vector<config::PrinterEntry>& printers);

Json cmd_list_configured_printers(hub::HubState& hub);
Status cmd_register_printer(hub::HubState& hub, std::string_view device_id, std::string_view name, bool is_default,
                            std::optional<std::string> kind);
Result<Json> cmd_set_printer_kind(hub::HubState& hub, std::string_view device_id, std::string_view kind);
Result<Json> cmd_set_printer_paper(hub::HubState& hub, std::string_view device_id, std::optional<float> w_in,
                                   std::optional<float> h_in);
Result<Json> cmd_set_default_label_printer(hub::HubState& hub, std::string_view device_id);
Result<Json> cmd_set_default_document_printer(hub::HubState& hub, std::string_view device_id);
Result<Json> cmd_remove_printer(hub::HubState& hub, std::string_view device_id);
// The names of the removed printers.
Result<Json> cmd_prune_unselected_printers(hub::HubState& hub, const std::vector<std::string>& keep_ids);

// {cloudUnfit, spoolPending} of a paper change to w × h inches: the queued cloud jobs of the
// printer's cloud devices that need larger paper (null without cloud context or mapping, or when
// the read fails) and the active jobs of its system queue (0 without one, null when the spooler
// cannot be asked). An unknown printer fails with the not-configured text.
boost::asio::awaitable<Result<Json>> cmd_get_paper_change_impact(std::shared_ptr<hub::HubState> hub,
                                                                 std::string device_id, float w_in, float h_in);

// ---- discovery and test print ----

// The found printers as an array, in discovery order.
boost::asio::awaitable<Result<Json>> cmd_discover_printers(devices::DiscoverPrintersFn discover);

// A printer name as it may stand in a ZPL field: "^", "~" and control characters removed, then
// cut to 40 characters.
std::string label_safe_name(std::string_view name);
// The test label's ZPL text.
std::string test_label_zpl(std::string_view title, std::string_view name, std::string_view time,
                           std::string_view connection);
// The build brand's test label title.
std::string test_label_title();

// Null when the printer took the job; a user text otherwise.
boost::asio::awaitable<Result<Json>> cmd_test_print(std::shared_ptr<hub::HubState> hub, std::string device_id,
                                                    PrinterCommandDeps deps);

}  // namespace corvane::app
