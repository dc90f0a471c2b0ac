/*
 * Turns request text into a WsRequest and writes replies and events as compact JSON through the
 * record codec. The describe overloads hold the wire format: each fixes the member names and their
 * order and is built once, on first use. A request comes in through read_request; its answer is
 * built by ok_reply or error_reply and turned into text by write_reply. Events take a separate
 * path, where write_event wraps the event's own record in an envelope with its name.
 */
#include "core/ws/frames.hpp"

#include "core/base/json_writer.hpp"

namespace corvane::ws {

// Field order is part of the format: in the array form a value's position selects its member, so
// ["7","hub.info",null,null] reads as id 7, action hub.info, no token and no parameters. Moving a
// field would change the meaning of such requests.
const codec::RecordInfo& describe(codec::Tag<WsRequest>) {
  // token and params are optional without a default: the array form needs all four positions.
  static const codec::RecordInfo info = codec::record<WsRequest>("Request")
                                            .field("id", &WsRequest::id)
                                            .field("action", &WsRequest::action)
                                            .field("token", &WsRequest::token)
                                            .field("params", &WsRequest::params);
  return info;
}

// The action is accepted as any string here; whether it names a known action is not checked at
// this step.
Result<WsRequest> read_request(std::string_view text) {
  // The error is logged and answered: it names the bad value's kind, never the value (a password).
  return codec::read_json<WsRequest>(text, codec::ErrorValues::kKindOnly);
}

// A code added to the enum needs a row here and a raised kErrorCodeCount, since neither follows
// from the enum by itself.
const codec::EnumInfo& describe(codec::Tag<ErrorCode>) {
  static const codec::EnumInfo info = codec::enumeration<ErrorCode>(
      "ErrorCode", {
                       {ErrorCode::kInvalidToken, "INVALID_TOKEN"},
                       {ErrorCode::kInvalidCode, "INVALID_CODE"},
                       {ErrorCode::kDeviceNotFound, "DEVICE_NOT_FOUND"},
                       {ErrorCode::kPrinterOffline, "PRINTER_OFFLINE"},
                       {ErrorCode::kUsbDriverWinusbRequired, "USB_DRIVER_WINUSB_REQUIRED"},
                       {ErrorCode::kPrintFailed, "PRINT_FAILED"},
                       {ErrorCode::kDiscoveryFailed, "DISCOVERY_FAILED"},
                       {ErrorCode::kBadRequest, "BAD_REQUEST"},
                       {ErrorCode::kInternal, "INTERNAL"},
                       {ErrorCode::kDocTooLarge, "DOC_TOO_LARGE"},
                       {ErrorCode::kDocPrinterKindMismatch, "DOC_PRINTER_KIND_MISMATCH"},
                       {ErrorCode::kDocInvalidPdf, "DOC_INVALID_PDF"},
                       {ErrorCode::kDocEngineMissing, "DOC_ENGINE_MISSING"},
                       {ErrorCode::kScaleTimeout, "SCALE_TIMEOUT"},
                       {ErrorCode::kScaleBusy, "SCALE_BUSY"},
                       {ErrorCode::kGrantNoBinding, "GRANT_NO_BINDING"},
                       {ErrorCode::kGrantDenied, "GRANT_DENIED"},
                       {ErrorCode::kGrantTimeout, "GRANT_TIMEOUT"},
                       {ErrorCode::kGrantBusy, "GRANT_BUSY"},
                       {ErrorCode::kUnauthorized, "unauthorized"},
                       {ErrorCode::kUnsupported, "unsupported"},
                       {ErrorCode::kFileMissing, "file_missing"},
                       {ErrorCode::kHubBusy, "hub_busy"},
                   });
  return info;
}

std::string_view error_code_text_for_tests(ErrorCode code) { return codec::enum_text(code); }

// The code goes out as its text, not its number: kBadRequest is written as "BAD_REQUEST", not 7.
const codec::RecordInfo& describe(codec::Tag<ReplyError>) {
  static const codec::RecordInfo info =
      codec::record<ReplyError>("ReplyError").field("code", &ReplyError::code).field("message", &ReplyError::message);
  return info;
}

// kOmitAbsent drops an empty optional from the object, while data that holds JSON null counts as
// present and is written as null.
const codec::RecordInfo& describe(codec::Tag<WsReply>) {
  static const codec::RecordInfo info = codec::record<WsReply>("WsReply")
                                            .field("id", &WsReply::id)
                                            .field("ok", &WsReply::ok)
                                            .field("data", &WsReply::data, codec::kOmitAbsent)
                                            .field("error", &WsReply::error, codec::kOmitAbsent);
  return info;
}

// Even a null value fills the optional, so the reply has the success shape and write_reply sends
// it without rebuilding it.
WsReply ok_reply(std::string id, nlohmann::json data) {
  return WsReply{std::move(id), true, std::move(data), std::nullopt};
}

WsReply error_reply(std::string id, ErrorCode code, std::string message) {
  return WsReply{std::move(id), false, std::nullopt, ReplyError{code, std::move(message)}};
}

std::string write_reply(const WsReply& reply) {
  // `ok` decides which member goes out; a hand-built reply that says otherwise is put right here.
  if (reply.ok == reply.data.has_value() && !(reply.ok && reply.error)) return codec::write_json(reply);
  // Reached by a success without data, a success that also has an error, or a failure that has
  // data. The copy starts with both optionals empty, so only the member chosen by ok can be
  // filled: ok false with data {"n":1} and an INTERNAL error goes out with the error alone.
  WsReply fixed{reply.id, reply.ok, std::nullopt, std::nullopt};
  if (reply.ok) {
    // Missing data becomes JSON null, so a success still carries the member; a stray error stays
    // behind in the original reply.
    fixed.data = reply.data.value_or(nullptr);
  } else {
    fixed.error = reply.error;
  }
  return codec::write_json(fixed);
}

// Nothing here ties the three optionals to ok; whoever builds the event fills the ones that fit. A
// failure with only error set is written as {"job_id":"j1","ok":false,"error":"[PRINT_FAILED]
// jam"}.
const codec::RecordInfo& describe(codec::Tag<PrintJobCompleted>) {
  static const codec::RecordInfo info = codec::record<PrintJobCompleted>("PrintJobCompleted")
                                            .field("job_id", &PrintJobCompleted::job_id)
                                            .field("ok", &PrintJobCompleted::ok)
                                            .field("error", &PrintJobCompleted::error, codec::kOmitAbsent)
                                            .field("outcome", &PrintJobCompleted::outcome, codec::kOmitAbsent)
                                            .field("paper", &PrintJobCompleted::paper, codec::kOmitAbsent);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<PrintersDiscovered>) {
  static const codec::RecordInfo info =
      codec::record<PrintersDiscovered>("PrintersDiscovered").field("printers", &PrintersDiscovered::printers);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<DeviceStatusChanged>) {
  static const codec::RecordInfo info = codec::record<DeviceStatusChanged>("DeviceStatusChanged")
                                            .field("device_id", &DeviceStatusChanged::device_id)
                                            .field("state", &DeviceStatusChanged::state);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<ScaleWeight>) {
  static const codec::RecordInfo info = codec::record<ScaleWeight>("ScaleWeight")
                                            .field("device_id", &ScaleWeight::device_id)
                                            .field("weight_g", &ScaleWeight::weight_g)
                                            .field("unit", &ScaleWeight::unit)
                                            .field("stable", &ScaleWeight::stable);
  return info;
}

namespace {

// One overload per HubEvent alternative: an event type added to the variant without a name here
// fails to compile in std::visit.
struct EventName {
  std::string_view operator()(const PrintJobCompleted&) const { return "print.job_completed"; }
  std::string_view operator()(const PrintersDiscovered&) const { return "printer.discovered"; }
  std::string_view operator()(const DeviceStatusChanged&) const { return "device.status_changed"; }
  std::string_view operator()(const ScaleWeight&) const { return "scale.weight"; }
};

}  // namespace

std::string_view event_name(const HubEvent& event) { return std::visit(EventName{}, event); }

// The name comes from the variant's active type, not from a field. A stable reading of 12.5 from
// device s1 with unit g gives
// {"event":"scale.weight","data":{"device_id":"s1","weight_g":12.5,"unit":"g","stable":true}}.
std::string write_event(const HubEvent& event) {
  std::string out = "{\"event\":";
  codec::append_json_string(out, event_name(event));
  out += ",\"data\":";
  // The lambda is instantiated for every alternative, so each event type also needs its describe
  // overload.
  out += std::visit([](const auto& data) { return codec::write_json(data); }, event);
  out += '}';
  return out;
}

}  // namespace corvane::ws
