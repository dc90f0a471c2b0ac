/*
 * Fixes the text form of the WebSocket frames from both sides. Request text goes through
 * read_request and comes back as a WsRequest or as a one-line error, while replies and events go
 * through write_reply and write_event and are compared as whole strings. The comparison is byte
 * for byte, so key order, spacing, number form and error positions are all part of what is
 * checked. The tests share no state and, apart from the nesting test, walk a table of cases.
 */
#include "core/ws/frames.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane::ws;
using corvane::records::DiscoveredPrinter;
using nlohmann::json;

namespace {

// Folds both outcomes into one string, so a test can compare with "accepted" or with the exact
// refusal text. The parsed request is dropped; a test that needs its fields calls read_request
// itself.
std::string read_error(const std::string& text) {
  auto request = read_request(text);
  if (request) return "accepted";
  return request.error().text;
}

// Depth 2 gives "[[]]": the brackets are balanced and the innermost array is empty, so a refusal
// can come from the depth alone.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(ReadRequest, AcceptsObjectAndFourElementArray) {
  struct Case {
    std::string text;
    WsRequest expected;
  };
  // Both optional members are empty, and four of the cases below expect this value. A null token
  // or null params therefore reads the same as an absent one, in object and in array form, and
  // unknown members leave no trace.
  const WsRequest bare{"r1", "hub.info", std::nullopt, std::nullopt};
  const std::vector<Case> cases = {
      {R"({"id":"r1","action":"hub.info"})", bare},
      {R"( ["r1", "hub.info", null, null] )", bare},
      {R"({"action":"hub.info","token":null,"params":null,"id":"r1"})", bare},
      {R"({"id":"r1","action":"hub.info","extra":{"a":[1,{"b":[[],{}]}],"c":"}]"},"more":-1.5e3})", bare},
      {R"(["r1","printer.print","tok",{"b":1,"a":[true,null]}])",
       {"r1", "printer.print", "tok", json::parse(R"({"a":[true,null],"b":1})")}},
      {R"({"id":"","action":"x","params":0})", {"", "x", std::nullopt, json(0)}},
      {R"({"id":"r2","action":"x","params":{}})", {"r2", "x", std::nullopt, json::object()}},
  };
  // The last two rows mark what is still accepted: an empty id passes, and params need not be an
  // object, so 0 and {} arrive as JSON values and not as nullopt.
  for (const auto& c : cases) {
    auto request = read_request(c.text);
    ASSERT_TRUE(request) << c.text << ": " << request.error().text;
    EXPECT_EQ(*request, c.expected) << c.text;
  }
}

TEST(ReadRequest, RefusesWithOneLineAndPosition) {
  // Columns count from 1. In the first row the closing bracket is character 17. For the repeated
  // `action` the error comes at column 32, the closing quote of the second key, before its value
  // is read. A line feed starts the column anew, so `true` on the second line ends at column 13.
  // Empty input has no character to point at and reports column 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["r1","hub.info"])", "invalid length 2, expected struct Request with 4 elements at line 1 column 17"},
      {R"(["r1","hub.info",null,null,1])", "trailing characters at line 1 column 28"},
      {R"({"id":5,"action":"x"})", "invalid type: integer, expected a string at line 1 column 7"},
      {R"({"id":"r1","action":"a","action":"b"})", "duplicate field `action` at line 1 column 32"},
      {R"({"action":"a"})", "missing field `id` at line 1 column 14"},
      {R"({"id":"r1"})", "missing field `action` at line 1 column 11"},
      {R"({"id":"r1","action":"a"}x)", "trailing characters at line 1 column 25"},
      {"{\"id\":\"r1\",\n\"action\":true}", "invalid type: boolean, expected a string at line 2 column 13"},
      {R"("r1")", "invalid type: string, expected struct Request at line 1 column 4"},
      {R"({"id":"r1","action":"a","token":-0.5})",
       "invalid type: floating point, expected a string at line 1 column 36"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string error = read_error(text);
    EXPECT_EQ(error, expected) << text;
    // The error stays on one line even when the request itself spans two, as in the row with the
    // line feed.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(ReadRequest, HostileNestingNeitherCrashesNorRecursesWithoutBound) {
  // The object is left open so that each use below can append one more member and, where the text
  // is meant to be valid, the closing brace.
  const std::string head = R"({"id":"r1","action":"a",)";
  // An unknown member is skipped at any depth.
  EXPECT_EQ(read_error(head + R"("deep":)" + nested_arrays(100'000) + "}"), "accepted");
  // A brace in place of a key is already a syntax error, so this text must be refused. What counts
  // is that it ends in an error and not in an exhausted stack; the wording is left unchecked.
  EXPECT_NE(read_error(head + R"("deep":)" + std::string(100'000, '{')), "accepted");
  // params: the whole document may nest 127 levels.
  EXPECT_EQ(read_error(head + R"("params":)" + nested_arrays(126) + "}"), "accepted");
  // The outer object is a level of its own: 126 arrays make 127 levels and pass, 128 arrays make
  // 129 and are refused. The column number is not compared.
  const std::string too_deep = read_error(head + R"("params":)" + nested_arrays(128) + "}");
  EXPECT_TRUE(too_deep.starts_with("recursion limit exceeded at line 1 column ")) << too_deep;
}

TEST(WriteReply, SuccessAndFailureCarryOneOfDataOrError) {
  // Keys inside data come out sorted by byte value at both depths, so Beta stands before alpha and
  // zeta, while the array [2,1] keeps its order. Chinese text is written unescaped, and a quote in
  // the id is escaped. Null data still writes a data member.
  const std::vector<std::pair<WsReply, std::string>> cases = {
      {ok_reply("r1", json::parse(R"({"zeta":1,"alpha":{"d":[2,1],"c":"纸"},"Beta":null})")),
       R"({"id":"r1","ok":true,"data":{"Beta":null,"alpha":{"c":"纸","d":[2,1]},"zeta":1}})"},
      {ok_reply("r1", nullptr), R"({"id":"r1","ok":true,"data":null})"},
      {ok_reply("r\"1", json::array()), R"({"id":"r\"1","ok":true,"data":[]})"},
      {error_reply("", ErrorCode::kBadRequest, "请求格式错误"),
       R"({"id":"","ok":false,"error":{"code":"BAD_REQUEST","message":"请求格式错误"}})"},
      // Hand-built replies that contradict `ok` still come out in the one allowed shape.
      {WsReply{"r3", true, std::nullopt, ReplyError{ErrorCode::kInternal, "x"}},
       R"({"id":"r3","ok":true,"data":null})"},
      {WsReply{"r4", false, json(1), ReplyError{ErrorCode::kGrantBusy, "m"}},
       R"({"id":"r4","ok":false,"error":{"code":"GRANT_BUSY","message":"m"}})"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(write_reply(reply), expected);
}

TEST(WriteReply, EveryCodeByIndex) {
  // Listed in enumerator order, because the index is cast to the code below. A code inserted in
  // the middle of the enum shifts the later ones and needs its text here at the same index.
  const std::vector<std::string> codes = {
      "INVALID_TOKEN",
      "INVALID_CODE",
      "DEVICE_NOT_FOUND",
      "PRINTER_OFFLINE",
      "USB_DRIVER_WINUSB_REQUIRED",
      "PRINT_FAILED",
      "DISCOVERY_FAILED",
      "BAD_REQUEST",
      "INTERNAL",
      "DOC_TOO_LARGE",
      "DOC_PRINTER_KIND_MISMATCH",
      "DOC_INVALID_PDF",
      "DOC_ENGINE_MISSING",
      "SCALE_TIMEOUT",
      "SCALE_BUSY",
      "GRANT_NO_BINDING",
      "GRANT_DENIED",
      "GRANT_TIMEOUT",
      "GRANT_BUSY",
      // Local playback's codes keep their lower case.
      "unauthorized",
      "unsupported",
      "file_missing",
      "hub_busy",
  };
  // The loop runs over this table, so without the length check a new code that has no text here
  // would go unnoticed.
  ASSERT_EQ(codes.size(), kErrorCodeCount);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_text_for_tests(code), codes[i]);
    EXPECT_EQ(write_reply(error_reply("r", code, "m")),
              R"({"id":"r","ok":false,"error":{"code":")" + codes[i] + R"(","message":"m"}})");
  }
}

// Event data follows the order of the expected members, job_id before ok and outcome, and is not
// sorted like reply data. Unset optionals are left out and not written as null.
TEST(WriteEvent, DataKeepsDeclarationOrder) {
  // JSON has no form for NaN or infinity, so such a weight is expected as null with the other
  // members unchanged. A plain zero keeps its fraction and is written 0.0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<HubEvent, std::string>> cases = {
      {PrintJobCompleted{"job-1", true, std::nullopt, "spooled", std::nullopt},
       R"({"event":"print.job_completed","data":{"job_id":"job-1","ok":true,"outcome":"spooled"}})"},
      {PrintJobCompleted{"job-2", true, std::nullopt, "printed", "4x6"},
       R"({"event":"print.job_completed","data":{"job_id":"job-2","ok":true,"outcome":"printed","paper":"4x6"}})"},
      {PrintJobCompleted{"job-3", false, "[PRINTER_OFFLINE] 打印机离线", std::nullopt, std::nullopt},
       R"({"event":"print.job_completed","data":{"job_id":"job-3","ok":false,"error":"[PRINTER_OFFLINE] 打印机离线"}})"},
      {PrintersDiscovered{}, R"({"event":"printer.discovered","data":{"printers":[]}})"},
      {PrintersDiscovered{
           {DiscoveredPrinter{"net:10.0.0.5:9100", "Zebra", std::nullopt, "network", "10.0.0.5:9100", "ready", "label"},
            DiscoveredPrinter{"usb:ABC", "ZD421", "ZD421", "usb", "ABC", "unknown", "label"}}},
       R"({"event":"printer.discovered","data":{"printers":[)"
       R"({"device_id":"net:10.0.0.5:9100","name":"Zebra","connection":"network","address":"10.0.0.5:9100","state":"ready","kind":"label"},)"
       R"({"device_id":"usb:ABC","name":"ZD421","model":"ZD421","connection":"usb","address":"ABC","state":"unknown","kind":"label"}]}})"},
      {DeviceStatusChanged{"scale-ser:/dev/ttyUSB0", "overload"},
       R"({"event":"device.status_changed","data":{"device_id":"scale-ser:/dev/ttyUSB0","state":"overload"}})"},
      {ScaleWeight{"s1", 250.5, "g", true},
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":250.5,"unit":"g","stable":true}})"},
      {ScaleWeight{"s1", 0.0, "kg", false},
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":0.0,"unit":"kg","stable":false}})"},
      {ScaleWeight{"s1", nan, "g", false},
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":null,"unit":"g","stable":false}})"},
      {ScaleWeight{"s1", -inf, "g", false},
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":null,"unit":"g","stable":false}})"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(write_event(event), expected);
}
