#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/unicode_class.hpp"
#include "core/logging/redaction.hpp"
#include "core/logging/utf8.hpp"

using corvane::logging::last_path_component;
using corvane::logging::redact_diag_text;

TEST(DiagRedaction, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      // URL queries
      {"GET https://api.example.test/v1/devices?token=abc123&x=1 failed", "GET https://api.example.test/v1/devices?[redacted] failed"},
      {"see http://h.example/p?q=1#frag\"tail", "see http://h.example/p?[redacted]\"tail"},
      {"plain https://h.example/a/b stays", "plain https://h.example/a/b stays"},
      {"xhttps://h.example/?a=1", "xhttps://h.example/?[redacted]"},
      // path queries and file paths
      {"calling /api/devices/diag-events?pending=bundle_requests", "calling diag-events?[redacted]"},
      {"why? no/slash?x=1 before?", "why? no/slash?[redacted] before?"},
      {"读取 C:\\Users\\user1\\AppData\\Roaming\\x\\config.toml 失败", "读取 config.toml 失败"},
      {"C:\\x.txt", "C:\\x.txt"},
      {"see(C:/a/b.log)", "see(b.log)"},
      {"a/b/c", "a/b/c"},
      {"/home/u/.config/QuilloryHub/config.toml", "config.toml"},
      {"open '/var/log/hub/', done", "open '', done"},
      {"C://not/a/path", "C://not/a/path"},
      {"one /tmp ok", "one /tmp ok"},
      {"line\n/etc/a/b", "line\n/etc/a/b"},
      {"path=/srv/data/x.bin", "path=x.bin"},
      // bearer tokens
      {"Authorization: bearer abc.def-ghi;rest", "Authorization: Bearer ***;rest"},
      {"BEARER xyz,next and bearer q\nw z", "Bearer ***,next and Bearer *** z"},
      // secret key values
      {"token=abc123def next", "token=*** next"},
      {"TOKEN : 'a b' z", "TOKEN : *** z"},
      {"a lone token here", "a lone token here"},
      {"error_code=E1", "error_code=***"},
      {"x-api-key: k-123 rest", "x-api-key: *** rest"},
      {"{\"password\": \"a b\", \"user\": \"u\"}", "{\"password\": ***, \"user\": \"u\"}"},
      {"authorization: abc", "authorization: abc"},
      {"monkey=banana", "monkey=banana"},
      {"secret=\"unterminated", "secret=***"},
      {"设备auth=abc&x=1", "设备auth=abc&x=1"},
      {"设备_auth=abc&x=1", "设备_auth=***&x=1"},
      {"Pairing=\"a\"b", "Pairing=***b"},
      // six-digit runs
      {"code 123456 sent", "code *** sent"},
      {"1234567 and 12345", "1234567 and 12345"},
      {"2025-03-01 08:15:30", "2025-03-01 08:15:30"},
      {"配对码123456已发送", "配对码***已发送"},
      {"配对码 123456 已发送", "配对码 *** 已发送"},
      // untouched
      {"", ""},
      {"nothing to see\r\nhere\n", "nothing to see\r\nhere\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_diag_text(c.in), c.out) << c.in;
}

TEST(DiagRedaction, InvalidInputBecomesValidText) {
  const std::string out = redact_diag_text("bad \xff\xfe bytes token=\xc3");
  EXPECT_TRUE(corvane::logging::utf8::is_valid(out));
  EXPECT_EQ(out, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes token=***");
}

TEST(DiagRedaction, PathComponentsAndLetterClasses) {
  EXPECT_EQ(last_path_component("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(last_path_component("/a/b/"), "");
  EXPECT_EQ(last_path_component("plain"), "plain");
  EXPECT_EQ(last_path_component("a/b\\c"), "c");
  for (char32_t cp : {U'a', U'Z', U'7', U'中', U'é', U'Ⅻ', U'½', U'٣'}) EXPECT_TRUE(corvane::is_letter_or_digit(cp)) << int(cp);
  for (char32_t cp : {U'-', U'_', U' ', U'。', U'=', U'\u3000'}) EXPECT_FALSE(corvane::is_letter_or_digit(cp)) << int(cp);
}

TEST(LogSegmentHeader, WholeSecondsAndActualRange) {
  using namespace std::chrono;
  using corvane::WallTime;
  const WallTime start{seconds{1'772'359'200} + milliseconds{750}};  // 2026-03-01T10:00:00.750Z
  const WallTime end{seconds{1'772'362'800}};
  EXPECT_EQ(corvane::logging::log_segment_header(start, end, std::nullopt, std::nullopt, false, true),
            "# quillory-hub-log-segment v1 range=2026-03-01T10:00:00Z..2026-03-01T11:00:00Z actual=none "
            "truncated=false partial=true redaction=v1");
  EXPECT_EQ(corvane::logging::log_segment_header(start, end, start + seconds{5}, std::nullopt, true, false),
            "# quillory-hub-log-segment v1 range=2026-03-01T10:00:00Z..2026-03-01T11:00:00Z actual=none "
            "truncated=true partial=false redaction=v1");
  EXPECT_EQ(corvane::logging::log_segment_header(start, end, start + milliseconds{999}, end - nanoseconds{1}, true, false),
            "# quillory-hub-log-segment v1 range=2026-03-01T10:00:00Z..2026-03-01T11:00:00Z "
            "actual=2026-03-01T10:00:01Z..2026-03-01T10:59:59Z truncated=true partial=false redaction=v1");
}
