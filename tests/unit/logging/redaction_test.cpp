#include "core/logging/redaction.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/base/unicode_class.hpp"
#include "tests/support/redaction_reference.hpp"
#include "tests/support/test_support.hpp"

using corvane::logging::last_path_component;
using corvane::logging::redact_diag_text_for_tests;

TEST(DiagRedaction, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      // URL queries
      {"GET https://api.example.test/v1/devices?token=abc123&x=1 failed",
       "GET https://api.example.test/v1/devices?[redacted] failed"},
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
      {"error_code=E1", "error_code=E1"},
      {"x-api-key: k-123 rest", "x-api-key: *** rest"},
      {"{\"password\": \"a b\", \"user\": \"u\"}", "{\"password\": ***, \"user\": \"u\"}"},
      {"authorization: abc", "authorization: ***"},
      {"monkey=banana", "monkey=banana"},
      {"secret=\"unterminated", "secret=***"},
      {"设备auth=abc&x=1", "设备auth=abc&x=1"},
      {"设备_auth=abc&x=1", "设备_auth=***&x=1"},
      {"Pairing=\"a\"b", "Pairing=***b"},
      {"x-hub-device-proof: 9b74c989 ok", "x-hub-device-proof: *** ok"},
      {"device_token_hash=ab12cd", "device_token_hash=***"},
      {"pairing_code_hash=\"ff00\"", "pairing_code_hash=***"},
      {"proofread: yes", "proofread: yes"},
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
  for (const auto& c : cases) EXPECT_EQ(redact_diag_text_for_tests(c.in), c.out) << c.in;
}

// Which keys name a secret: tokens, keys, passwords, the pairing code and authorisation are masked;
// the codes that diagnostics exist to carry are not.
TEST(DiagRedaction, SecretsAreMaskedByNameAndErrorCodesKept) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {
      // Codes of failures and outcomes reach the cloud.
      {"error_code", false},
      {"fail_code", false},
      {"reason_code", false},
      {"exit_code", false},
      {"installer_exit_code", false},
      {"service_error_code", false},
      {"http_code", false},
      {"code", false},
      {"errorCode", false},
      {"status-code", false},
      {"adapter_code", false},
      // Secrets by name, in any case and after any "_" or "-" prefix.
      {"pairing_code", true},
      {"PAIRING_CODE", true},
      {"hub_pairing_code", true},
      {"pairing-code", true},
      {"pairingCode", true},
      {"pair_code", true},
      {"pairing", true},
      {"pairing_code_hash", true},
      {"token", true},
      {"hub_token", true},
      {"access-token", true},
      {"device_token_hash", true},
      {"secret", true},
      {"client_secret", true},
      {"password", true},
      {"db_password", true},
      {"passwd", true},
      {"key", true},
      {"api_key", true},
      {"x-api-key", true},
      {"apikey", true},
      {"device_private_key", true},
      {"auth", true},
      {"x_auth", true},
      {"authorization", true},
      {"Authorization", true},
      {"proxy-authorization", true},
      {"x-hub-device-proof", true},
      // Words that only end like a secret.
      {"monkey", false},
      {"proofread", false},
      {"author", false},
      {"tokens", false},
      {"keyboard", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("a ") + c.key + "=v4lue b";
    const std::string masked = std::string("a ") + c.key + "=*** b";
    EXPECT_EQ(redact_diag_text_for_tests(text), c.secret ? masked : text) << c.key;
    EXPECT_EQ(redact_diag_text_for_tests(text), corvane::testing::reference::redact_diag_text_for_tests(text)) << c.key;
  }
}

TEST(DiagRedaction, AuthorisationValuesKeepTheirSchemeAndLoseTheirCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"Authorization: Basic dXNlcjpwYXNz next", "Authorization: Basic *** next"},
      {"Authorization: bearer abc.def-ghi;rest", "Authorization: Bearer ***;rest"},
      {"authorization=Digest username=u", "authorization=Digest ***"},
      {"Proxy-Authorization: NTLM TlRMTVNT", "Proxy-Authorization: NTLM ***"},
      {"authorization: denied by server", "authorization: *** by server"},
      {"authorization: Basic", "authorization: ***"},
      {"authorization: Basic \"quoted value\" x", "authorization: Basic *** x"},
      {"{\"authorization\": \"Basic abc\"}", "{\"authorization\": ***}"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(redact_diag_text_for_tests(in), out) << in;
    EXPECT_EQ(redact_diag_text_for_tests(in), corvane::testing::reference::redact_diag_text_for_tests(in)) << in;
  }
}

TEST(DiagRedaction, InvalidInputBecomesValidText) {
  const std::string out = redact_diag_text_for_tests("bad \xff\xfe bytes token=\xc3");
  EXPECT_TRUE(corvane::text::is_valid_utf8(out));
  EXPECT_EQ(out, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes token=***");
}

TEST(DiagRedaction, PathComponentsAndLetterClasses) {
  EXPECT_EQ(last_path_component("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(last_path_component("/a/b/"), "");
  EXPECT_EQ(last_path_component("plain"), "plain");
  EXPECT_EQ(last_path_component("a/b\\c"), "c");
  for (char32_t cp : {U'a', U'Z', U'7', U'中', U'é', U'Ⅻ', U'½', U'٣'})
    EXPECT_TRUE(corvane::is_letter_or_digit(cp)) << int(cp);
  for (char32_t cp : {U'-', U'_', U' ', U'。', U'=', U'\u3000'})
    EXPECT_FALSE(corvane::is_letter_or_digit(cp)) << int(cp);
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
  EXPECT_EQ(
      corvane::logging::log_segment_header(start, end, start + milliseconds{999}, end - nanoseconds{1}, true, false),
      "# quillory-hub-log-segment v1 range=2026-03-01T10:00:00Z..2026-03-01T11:00:00Z "
      "actual=2026-03-01T10:00:01Z..2026-03-01T10:59:59Z truncated=true partial=false redaction=v1");
}

namespace {

std::string log_text(const std::string& in) {
  auto out = corvane::logging::redact_log_text(in);
  if (!out) return "ERROR " + out.error().text;
  return *out;
}

}  // namespace

TEST(LogRedaction, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"level=info job=12 status=ok", "level=info job=12 status=ok"},
      {"login password=hunter2 ok", "login password=[redacted] ok"},
      {"{\"password\": \"a b\"}", "{\"password\": [redacted]}"},
      {"x-hub-token : abc", "x-hub-token : [redacted]"},
      {"token=", "token=[redacted]"},
      {"token,secret", "token,secret"},
      {"signal=3", "signal=3"},
      {"sig=abcdef0", "sig=[redacted]"},
      {"SIG = 'x y' z", "SIG = [redacted] z"},
      {"token=abc,secret=def", "token=[redacted],secret=[redacted]"},
      {"session_id='abc def' next", "session_id=[redacted] next"},
      {"mytoken2=\"unterminated", "mytoken2=[redacted]"},
      {"id=eyJhbGciOi.eyJzdWIiOj.SflKxwRJSM", "id=[redacted]"},
      {"t eyJhbGciOi.eyJzdWI.SflKxwRJSM", "t eyJhbGciOi.eyJzdWI.SflKxwRJSM"},
      {"t eyJhbGciOi.eyJzdWIiOj.SflKxwRJSM.fourth", "t [redacted].fourth"},
      {"abceyJhbGciOi.eyJzdWIiOj.SflKxwRJSM", "abc[redacted]"},
      {"4111 1111 1111 1111 paid", "[redacted] paid"},
      {"4111 1111 1111 1112 paid", "4111 1111 1111 1112 paid"},
      {"4111-1111-1111-1111- next", "[redacted]- next"},
      {"n 411111111117", "n 411111111117"},
      {"2026-03-01 08:15:30 INFO up", "2026-03-01 08:15:30 INFO up"},
      {"Authorization: bearer abc.def;rest", "Authorization: [redacted] ***;rest"},
      {"Authorization: Basic dXNlcjpwYXNz x", "Authorization: [redacted] *** x"},
      {"fail_code=COLLECT_FAILED error_code=E1 reason_code=auth_failed",
       "fail_code=COLLECT_FAILED error_code=E1 reason_code=auth_failed"},
      {"sent bearer abc.def;rest", "ERROR 脱敏后仍检出残留敏感形: bearer"},
      {"sent bearer abc,def", "ERROR 脱敏后仍检出残留敏感形: bearer"},
      {"a=1\r\nb=2\r\n", "a=1\nb=2"},
      {"a\n\nb\n", "a\n\nb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.in), c.out) << c.in;
}

TEST(LogRedaction, LinePatterns) {
  using corvane::logging::redact_url_passwords_for_tests;
  EXPECT_EQ(redact_url_passwords_for_tests("db postgres://admin:s3cret@db:5432/x?a=1 and rtsp://u:p@cam/x"),
            "db postgres://admin:[redacted]@db:5432/x?a=1 and rtsp://u:[redacted]@cam/x");
  EXPECT_EQ(redact_url_passwords_for_tests("rtsp://admin@cam/x"), "rtsp://admin@cam/x");
  EXPECT_EQ(redact_url_passwords_for_tests("rtsp://admin:@cam/x"), "rtsp://admin:@cam/x");
  EXPECT_EQ(redact_url_passwords_for_tests("http://host:8080/p@q"), "http://host:8080/p@q");
  EXPECT_EQ(redact_url_passwords_for_tests("a://u:p\u3000@h"), "a://u:p\u3000@h");
  EXPECT_EQ(corvane::logging::redact_card_numbers_for_tests("x4111111111111111y"), "x[redacted]y");
  EXPECT_EQ(corvane::logging::redact_jwt_like_for_tests("eyJaaaa.bbbbbbbb.cccccccc"), "eyJaaaa.bbbbbbbb.cccccccc");
  EXPECT_EQ(corvane::logging::redact_jwt_like_for_tests("eyJaaaaaa.bbbbbbbb.ccccccc"), "eyJaaaaaa.bbbbbbbb.ccccccc");
  EXPECT_EQ(corvane::logging::redact_jwt_like_for_tests("eyJaaaaaa.bbbbbbbb.cccccccc"), "[redacted]");
}

TEST(LogRedaction, CheckPassKinds) {
  using corvane::logging::find_residual_sensitive_form;
  struct Case {
    const char* text;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases = {
      {"ok line\nx eyJhbGciOi.eyJzdWIiOj.SflKxwRJSM", "jwt"},
      {"mysql://root:pw@db/x", "conn_string_password"},
      {"card 4111111111111111", "card_number"},
      {"Bearer abc", "bearer"},
      {"Bearer ***\nBearer [REDACTED]-x\nbearer \"q\"", std::nullopt},
      {"client_secret=abc", "client_secret"},
      {"HUB_TOKEN: 'v'", "hub_token"},
      {"my_session=NULL signature: [REDACTED] credential=bearer", std::nullopt},
      {"authorization=denied authorization: Missing", std::nullopt},
      {"authorization=yes", "authorization"},
      {"session=none", "session"},
      {"refresh_token= ''", std::nullopt},
      {"apikey is set", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_residual_sensitive_form(c.text), c.kind) << c.text;
}

TEST(LogRedaction, SecretFixtureNeverLeaves) {
  const auto fixture = corvane::testing::fakes_dir().parent_path() / "fixtures" / "redaction" / "secret_lines.json";
  const auto entries = nlohmann::json::parse(corvane::testing::read_file(fixture));
  ASSERT_GE(entries.size(), 10u);
  std::string all;
  for (const auto& entry : entries) {
    const std::string line = entry.at("line").get<std::string>();
    all += line + "\n";
    const std::string outgoing = corvane::logging::redact_outgoing_text(line);
    const auto logged = corvane::logging::redact_log_text(line);
    ASSERT_TRUE(logged) << line << ": " << logged.error().text;
    // Not even a part of a secret may remain: every piece of eight characters (or the whole of a
    // shorter one) is searched for.
    for (const auto& secret : entry.at("secrets")) {
      const std::string value = secret.get<std::string>();
      const std::size_t piece = std::min<std::size_t>(8, value.size());
      for (std::size_t at = 0; at + piece <= value.size(); ++at) {
        const std::string part = value.substr(at, piece);
        EXPECT_EQ(outgoing.find(part), std::string::npos) << part << " in " << outgoing;
        EXPECT_EQ(logged->find(part), std::string::npos) << part << " in " << *logged;
      }
    }
  }
  // The whole text at once: no refusal, and the lines stay apart.
  const auto logged = corvane::logging::redact_log_text(all);
  ASSERT_TRUE(logged) << logged.error().text;
  EXPECT_EQ(std::count(logged->begin(), logged->end(), '\n') + 1, static_cast<long>(entries.size()));
  const std::string outgoing = corvane::logging::redact_outgoing_text(all);
  EXPECT_EQ(std::count(outgoing.begin(), outgoing.end(), '\n'), std::count(all.begin(), all.end(), '\n'));
  EXPECT_NE(outgoing.find("Bearer ***\n2026-03-01T08:15:31Z WARN"), std::string::npos) << outgoing;
  EXPECT_EQ(corvane::logging::redact_outgoing_text("a Bearer xyz\r\nnext line\n"), "a Bearer ***\r\nnext line\n");
}

// The byte walks against the rules in their plain reading (a code point buffer per pass), on texts
// made of the pieces the rules react to, stray bytes and other scripts' characters and white space.
TEST(Redaction, ByteWalksMatchThePlainReadingOfTheRules) {
  namespace reference = corvane::testing::reference;
  namespace logging = corvane::logging;
  const std::vector<std::string> pieces = {"http://",
                                           "https://",
                                           "h.example",
                                           "?",
                                           "/",
                                           "\\",
                                           "C:",
                                           "c:",
                                           "C://",
                                           ":",
                                           "=",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r\n",
                                           "\r",
                                           "\"",
                                           "'",
                                           "<",
                                           ">",
                                           ",",
                                           ";",
                                           "&",
                                           ")",
                                           "}",
                                           "]",
                                           "(",
                                           "bearer ",
                                           "Bearer ",
                                           "BEARER",
                                           "token",
                                           "TOKEN",
                                           "_",
                                           "-",
                                           ".",
                                           "pairing",
                                           "code",
                                           "secret",
                                           "password",
                                           "passwd",
                                           "apikey",
                                           "api_key",
                                           "api-key",
                                           "auth",
                                           "key",
                                           "proof",
                                           "token_hash",
                                           "code_hash",
                                           "x-",
                                           "error",
                                           "123456",
                                           "1234567",
                                           "12345",
                                           "4111 1111 1111 1111",
                                           "4111-1111-1111-1111",
                                           "411111111111111",
                                           "eyJ",
                                           "eyJhbGciOi",
                                           ".eyJzdWIiOj",
                                           ".SflKxwRJSM",
                                           "abcdefgh",
                                           "rtsp://",
                                           "admin:s3cret@",
                                           "@",
                                           "://",
                                           "sig",
                                           "SIG",
                                           "session",
                                           "authorization",
                                           "Authorization",
                                           "client_secret",
                                           "hub_token",
                                           "access_token",
                                           "refresh_token",
                                           "credential",
                                           "signature",
                                           "private_key",
                                           "x-amz-signature",
                                           "none",
                                           "denied",
                                           "null",
                                           "NULL",
                                           "***",
                                           "[redacted]",
                                           "[REDACTED]",
                                           "设备",
                                           "中",
                                           "\u3000",
                                           "\u00a0",
                                           "\u2028",
                                           "\u0085",
                                           "\u212a",
                                           "\u0130",
                                           "é",
                                           "Ⅻ",
                                           "½",
                                           "\xff",
                                           "\xc3",
                                           "\xe2\x80",
                                           "\xf0\x9f",
                                           "\xed\xa0\x80",
                                           "a",
                                           "b",
                                           "Z",
                                           "0",
                                           "9",
                                           "x",
                                           "2026-03-01T08:15:30Z"};
  std::mt19937 rng(20261219);
  int mismatches = 0;
  for (int round = 0; round < 15000 && mismatches < 5; ++round) {
    std::string text;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) {
      if (rng() % 5 == 0) {
        text.push_back(static_cast<char>(rng() % 256));
      } else {
        text += pieces[rng() % pieces.size()];
      }
    }
    const auto logged = logging::redact_log_text(text);
    const auto expected = reference::redact_log_text(text);
    const bool same =
        logging::redact_diag_text_for_tests(text) == reference::redact_diag_text_for_tests(text) &&
        logging::redact_outgoing_text(text) == reference::redact_outgoing_text(text) &&
        logging::find_residual_sensitive_form(text) == reference::find_residual_sensitive_form(text) &&
        logging::redact_jwt_like_for_tests(text) == reference::redact_jwt_like_for_tests(text) &&
        logging::redact_url_passwords_for_tests(text) == reference::redact_url_passwords_for_tests(text) &&
        logging::redact_card_numbers_for_tests(text) == reference::redact_card_numbers_for_tests(text) &&
        logged.has_value() == expected.has_value() &&
        (logged ? *logged == *expected : logged.error().text == expected.error().text);
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "differs on: " << ::testing::PrintToString(text);
    }
  }
}
