#pragma once
// The three messages of the local WebSocket API: the request a page sends, the reply the hub sends
// back for it, and the events pushed to connected pages. Each is one text frame of compact JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/records/device_records.hpp"

namespace corvane::ws {

// A request. Also accepted as the array [id, action, token, params] with all four positions given.
struct WsRequest {
  std::string id;
  std::string action;
  std::optional<std::string> token;      // absent and null alike: no token
  std::optional<nlohmann::json> params;  // absent and null alike: no parameters

  bool operator==(const WsRequest&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<WsRequest>);

// One frame's text to a request; the error is one line ending " at line L column C" that names what
// is wrong and the kind of a bad value but quotes nothing of the request. Unknown members are skipped
// at any depth and checked for form only (their strings' UTF-8 and their numbers' range are not);
// `params` nests at most as deep as any document we read.
Result<WsRequest> read_request(std::string_view text);

// The fixed code set of failure replies; the numbers are the codes' fixed indexes.
enum class ErrorCode : std::uint8_t {
  kInvalidToken = 0,
  kInvalidCode = 1,
  kDeviceNotFound = 2,
  kPrinterOffline = 3,
  kUsbDriverWinusbRequired = 4,  // the text stays: pages match on it
  kPrintFailed = 5,
  kDiscoveryFailed = 6,
  kBadRequest = 7,
  kInternal = 8,
  kDocTooLarge = 9,
  kDocPrinterKindMismatch = 10,
  kDocInvalidPdf = 11,
  kDocEngineMissing = 12,
  kScaleTimeout = 13,
  kScaleBusy = 14,
  kGrantNoBinding = 15,
  kGrantDenied = 16,
  kGrantTimeout = 17,
  kGrantBusy = 18,
  // Local playback answers with these four, written in lower case.
  kUnauthorized = 19,
  kUnsupported = 20,
  kFileMissing = 21,
  kHubBusy = 22,
};
inline constexpr std::size_t kErrorCodeCount = 23;

const codec::EnumInfo& describe(codec::Tag<ErrorCode>);

// "INVALID_TOKEN" ... "GRANT_BUSY", then "unauthorized", "unsupported", "file_missing", "hub_busy".
std::string_view error_code_text_for_tests(ErrorCode code);

// The `error` object of a failure reply.
struct ReplyError {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;

  bool operator==(const ReplyError&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<ReplyError>);

// A reply. Build it with ok_reply or error_reply: a success carries `data` (maybe JSON null) and no
// `error`, a failure `error` and no `data`.
struct WsReply {
  std::string id;  // empty when the request could not be read
  bool ok = false;
  std::optional<nlohmann::json> data;
  std::optional<ReplyError> error;

  bool operator==(const WsReply&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<WsReply>);

WsReply ok_reply(std::string id, nlohmann::json data);
WsReply error_reply(std::string id, ErrorCode code, std::string message);

// Compact text: `id`, `ok`, then `data` when ok (null included) or `error` when not; `data`
// members in byte order of their names.
std::string write_reply(const WsReply& reply);

// ---- events ----

// "print.job_completed": the end of a print job a page started.
struct PrintJobCompleted {
  std::string job_id;
  bool ok = false;
  std::optional<std::string> error;    // failure: "[CODE] message"
  std::optional<std::string> outcome;  // success: "printed" or "spooled"
  std::optional<std::string> paper;    // success, when the paper is known

  bool operator==(const PrintJobCompleted&) const = default;
};

// "printer.discovered": the printers a discovery found.
struct PrintersDiscovered {
  std::vector<records::DiscoveredPrinter> printers;

  bool operator==(const PrintersDiscovered&) const = default;
};

// "device.status_changed".
struct DeviceStatusChanged {
  std::string device_id;
  std::string state;

  bool operator==(const DeviceStatusChanged&) const = default;
};

// "scale.weight": one reading of a scale stream; a weight that is not finite is written as null.
struct ScaleWeight {
  std::string device_id;
  double weight_g = 0.0;
  std::string unit;
  bool stable = false;

  bool operator==(const ScaleWeight&) const = default;
};

const codec::RecordInfo& describe(codec::Tag<PrintJobCompleted>);
const codec::RecordInfo& describe(codec::Tag<PrintersDiscovered>);
const codec::RecordInfo& describe(codec::Tag<DeviceStatusChanged>);
const codec::RecordInfo& describe(codec::Tag<ScaleWeight>);

using HubEvent = std::variant<PrintJobCompleted, PrintersDiscovered, DeviceStatusChanged, ScaleWeight>;

// "print.job_completed", "printer.discovered", "device.status_changed" or "scale.weight".
std::string_view event_name(const HubEvent& event);

// Compact text {"event":name,"data":{...}}, data members in declaration order, absent optionals left out.
std::string write_event(const HubEvent& event);

}  // namespace corvane::ws
