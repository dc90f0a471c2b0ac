#pragma once
// The device ledger write-back, the last step of the device sync: the hub's rows of the backend
// table `devices` are made to mirror the context's printers and scales (matched by name; updated,
// inserted, residue deleted), and the printer routing list comes back.
//
// The local side wins for names, connection data and settings; the cloud keeps a printer's
// warehouse when it differs, and the `config` members the hub does not write. Runs on the caller's
// task, one request at a time, no locks (the device lists come from the context snapshot).
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/result.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/fallback_mapping.hpp"
#include "core/cloud/rest_client.hpp"

namespace corvane::cloud {

// In the log line of a completed ledger pass; the updater's health probe looks for it.
inline constexpr std::string_view kLedgerSyncDoneText = "台账同步完成";

// One GET of the hub's rows, a PATCH (matched) or POST (new) per printer, then per scale, then a
// DELETE per residue row (type exactly "printer" or "scale" and no local device of that name).
// A failed read, update or insert ends the step with its error text ("devices 建行未返回 id: {name}"
// for an insert reply without an id): what was written stays, nothing after it is written or
// deleted. A failed or ineffective DELETE is a WARN line and the step goes on.
boost::asio::awaitable<Result<std::vector<PrinterCloudMapping>>> write_device_ledger(RestClient client,
                                                                                     CloudContext context,
                                                                                     std::string hub_row_id);

}  // namespace corvane::cloud
