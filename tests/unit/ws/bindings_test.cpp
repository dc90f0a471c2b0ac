/*
 * Reads roster text into records, writes records back to TOML, and compares both directions with
 * exact texts. The helpers turn a failed read or write into a test failure and an empty value, so
 * each test can work on plain values. One fully filled file and its expected text serve as the
 * reference for layout, round trips, unknown keys and a cross-check by Python's own TOML reader.
 * The remaining tests cover defaults, array forms, time formats and the wording and place of
 * errors. Nothing is kept between tests, and only the Python check uses the disk.
 */
#include "core/ws/bindings.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "tests/support/test_support.hpp"

namespace codec = corvane::codec;
using corvane::WallTime;
using namespace corvane::ws;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// A time that does not parse fails the test and gives a default WallTime, so the caller still has
// a value to work with.
WallTime at(std::string_view text) {
  auto time = corvane::parse_rfc3339(text);
  EXPECT_TRUE(time) << text;
  return time ? *time : WallTime{};
}

// For texts that must be readable. The message shows the text and the error, and error() is read
// only when the read failed.
BindingsFile read_ok(const std::string& text) {
  auto file = read_bindings_toml(text);
  EXPECT_TRUE(file) << text << "\n" << (file ? "" : file.error().text);
  return file ? *file : BindingsFile{};
}

// For files that must be writable. An empty text after a failure makes the comparison in the
// caller fail too, without a crash.
std::string write_ok(const BindingsFile& file) {
  auto text = write_bindings_toml(file);
  EXPECT_TRUE(text) << text.error().text;
  return text ? *text : "";
}

// Gives "ok" for a text that reads, which matches none of the expected messages, so an error that
// fails to appear shows up in the test.
std::string error_of(const std::string& text) {
  auto file = read_bindings_toml(text);
  return file ? "ok" : file.error().text;
}

// The six keys an entry needs (origin and org_id are written by the hub, though not required).
const std::string kMinimalEntry =
    "[[entries]]\n"
    "local_key = \"k1\"\n"
    "origin = \"https://app.example\"\n"
    "org_id = \"org-1\"\n"
    "kind = \"web\"\n"
    "bound_at = \"2025-03-01T08:30:05Z\"\n"
    "state = \"active\"\n";

// How the hub writes that entry back: the 14 keys that are always written.
const std::string kMinimalEntryWritten =
    "roster_epoch = 0\n"
    "device_mappings = []\n"
    "\n"
    "[[entries]]\n"
    "local_key = \"k1\"\n"
    "origin = \"https://app.example\"\n"
    "brand = \"\"\n"
    "org_id = \"org-1\"\n"
    "org_name = \"\"\n"
    "local_token_hash = \"\"\n"
    "api_base = \"\"\n"
    "kind = \"web\"\n"
    "bound_at = \"2025-03-01T08:30:05Z\"\n"
    "state = \"active\"\n"
    "pending_revoke_row_ids = []\n"
    "credential_missing = false\n"
    "pending_grant_audits = []\n"
    "browser_slots = []\n";

// Python's tomllib view of a TOML text as JSON.
nlohmann::json tomllib_view(const std::string& text) {
  // The script and the text are written to a temporary folder, which also keeps quotes and line
  // breaks of the TOML text away from the shell.
  corvane::testing::TempDir dir;
  corvane::testing::write_file(dir / "view.py",
                               "import json, sys, tomllib\n"
                               "with open(sys.argv[1], 'rb') as f:\n"
                               "    print(json.dumps(tomllib.load(f), ensure_ascii=False))\n");
  corvane::testing::write_file(dir / "bindings.toml", text);
  const std::string command = std::string(corvane::testing::kPython) + " " + (dir / "view.py").string() + " " +
                              (dir / "bindings.toml").string();
  // The script prints a single JSON document to its standard output, and the pipe collects it.
  FILE* pipe = popen(command.c_str(), "r");
  // The nullptr becomes a JSON null, which is the sign of failure the caller checks for.
  if (pipe == nullptr) return nullptr;
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Python ends with a non-zero status when tomllib raises an error or cannot be imported, which
  // happens before Python 3.11. Without this check, parse would be handed an empty text and throw.
  if (pclose(pipe) != 0) return nullptr;
  return nlohmann::json::parse(output);
}

// The reference file: between them, the two entries show each optional key of an entry both
// present and absent. A new field of a record should be set here and in the text below, or the
// layout and round trip tests will not notice it.
BindingsFile full_file() {
  BindingsFile file;
  file.roster_epoch = 42;
  // The brand is left unset, so the expected text has no brand line in this table.
  file.legacy_slot = LegacyAccessSlot{"legacy-hash", "https://old.example", std::nullopt};

  BindingEntry full;
  full.local_key = "row-1";
  full.hub_row_id = "row-1";
  full.origin = "https://app.example";
  full.brand = "quillory";
  full.org_id = "org-9";
  // Non-ASCII text, quotes and a backslash: the first must be written as it is, the other two must
  // be escaped.
  full.org_name = "仓库 \"A\"\\B";
  full.local_token_hash = "aa11";
  full.device_token_hash = "dd22";
  full.api_base = "https://api.example/hub";
  full.kind = BindingKind::kStandalone;
  full.bound_at = at("2025-03-01T08:30:05Z");
  // Three digits of fraction here, six in last_confirmed_at and nine in the first audit, so each
  // width that is written occurs in the file.
  full.last_seen_at = at("2025-03-02T00:00:00.123Z");
  full.state = BindingState::kActive;
  full.pending_revoke_row_ids = {"r1", "r2"};
  full.cloud_missing_note = "gone";
  full.warehouse_name = "WH 1";
  full.display_name = "Desk 3";
  full.last_confirmed_at = at("2025-03-02T00:00:00.000250Z");
  full.cloud_state = "suspended";
  full.credential_missing = true;
  // The first audit fills all its optional fields and the second none, which shows that absent
  // ones leave no key behind.
  full.pending_grant_audits = {
      PendingGrantAudit{"ev-1", "browser_grant_revoked", "evicted_lru", "https://app.example", "ops", "slot-0",
                        "old laptop", "evicted_lru", at("2025-03-03T10:00:00.000000001Z")},
      PendingGrantAudit{"ev-2", "browser_grant_issued", "pair_code", "https://app.example", std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, at("2025-03-03T10:00:01Z")},
  };
  // The half second of the first slot is written as .500, and the empty label of the second is
  // still written as a key.
  full.browser_slots = {
      BrowserSlot{"slot-1", "bb33", "front desk", at("2025-03-03T10:00:01Z"), at("2025-03-04T00:00:00.5Z")},
      BrowserSlot{"slot-2", "cc44", "", at("2025-03-03T10:00:02Z"), std::nullopt},
  };
  full.features =
      BindingFeatures{LumetraFeature{"st-1", {"cam-1"}}, VisionFeature{{"v1", "v2"}}, DimensioningFeature{"dim-1"}};

  // A shell entry with little set. Origin, brand and the other plain texts stay empty and must
  // still appear in the text, while the absent optional values must not.
  BindingEntry shell;
  shell.local_key = "shell_row-2";
  shell.hub_row_id = "row-2";
  shell.org_id = "org-9";
  shell.bound_at = at("2025-03-05T00:00:00Z");
  shell.state = BindingState::kRevoking;
  shell.cloud_state = "revoked";
  shell.credential_missing = true;

  file.entries = {full, shell};
  file.device_mappings = {DeviceMapping{"usb:1234", "row-1", "dev-1"},
                          DeviceMapping{"net:10.0.0.5:9100", "row-1", "dev-2"}};
  return file;
}

// The exact text expected for the file above. A list with two or more values is spread over lines
// with a comma after the last one, and a list with one value or none stays on one line. Plain keys
// come before the tables of an entry, because in TOML a key after a table header belongs to that
// table. The raw string starts right after the bracket, so there is no blank first line.
const char* kFullFileText = R"(roster_epoch = 42

[legacy_slot]
token_hash = "legacy-hash"
claimed_origin = "https://old.example"

[[entries]]
local_key = "row-1"
hub_row_id = "row-1"
origin = "https://app.example"
brand = "quillory"
org_id = "org-9"
org_name = "仓库 \"A\"\\B"
local_token_hash = "aa11"
device_token_hash = "dd22"
api_base = "https://api.example/hub"
kind = "standalone"
bound_at = "2025-03-01T08:30:05Z"
last_seen_at = "2025-03-02T00:00:00.123Z"
state = "active"
pending_revoke_row_ids = [
    "r1",
    "r2",
]
cloud_missing_note = "gone"
warehouse_name = "WH 1"
display_name = "Desk 3"
last_confirmed_at = "2025-03-02T00:00:00.000250Z"
cloud_state = "suspended"
credential_missing = true

[[entries.pending_grant_audits]]
event_id = "ev-1"
action = "browser_grant_revoked"
via = "evicted_lru"
origin = "https://app.example"
operator = "ops"
slot_id = "slot-0"
slot_label = "old laptop"
reason = "evicted_lru"
issued_at = "2025-03-03T10:00:00.000000001Z"

[[entries.pending_grant_audits]]
event_id = "ev-2"
action = "browser_grant_issued"
via = "pair_code"
origin = "https://app.example"
issued_at = "2025-03-03T10:00:01Z"

[[entries.browser_slots]]
slot_id = "slot-1"
token_hash = "bb33"
label = "front desk"
issued_at = "2025-03-03T10:00:01Z"
last_used_at = "2025-03-04T00:00:00.500Z"

[[entries.browser_slots]]
slot_id = "slot-2"
token_hash = "cc44"
label = ""
issued_at = "2025-03-03T10:00:02Z"

[entries.features]

[entries.features.lumetra]
station_id = "st-1"
camera_ids = ["cam-1"]

[entries.features.vision]
source_ids = [
    "v1",
    "v2",
]

[entries.features.dimensioning]
station_id = "dim-1"

[[entries]]
local_key = "shell_row-2"
hub_row_id = "row-2"
origin = ""
brand = ""
org_id = "org-9"
org_name = ""
local_token_hash = ""
api_base = ""
kind = "web"
bound_at = "2025-03-05T00:00:00Z"
state = "revoking"
pending_revoke_row_ids = []
cloud_state = "revoked"
credential_missing = true
pending_grant_audits = []
browser_slots = []

[[device_mappings]]
physical_key = "usb:1234"
binding_key = "row-1"
cloud_device_id = "dev-1"

[[device_mappings]]
physical_key = "net:10.0.0.5:9100"
binding_key = "row-1"
cloud_device_id = "dev-2"
)";

TEST(BindingsFile, FullFileLayoutAndRoundTrip) {
  const BindingsFile file = full_file();
  const std::string text = write_ok(file);
  // Compared character by character, so a change in key order or spacing fails here even if the
  // text would still read back the same.
  EXPECT_EQ(text, kFullFileText);
  EXPECT_EQ(read_ok(text), file);
}

// Another TOML reader must see the same values, which a round trip through our own reader and
// writer cannot show.
TEST(BindingsFile, PythonReadsTheWrittenFileToTheSameValues) {
  const BindingsFile file = full_file();
  const nlohmann::json python = tomllib_view(write_ok(file));
  ASSERT_FALSE(python.is_null()) << "tomllib refused the text";
  // Our own JSON view: the same names, times as the same RFC 3339 texts, absent values left out.
  EXPECT_EQ(python, codec::to_json_value(file));
  // The comparison above could still pass if a key were misnamed on both sides, so a few names are
  // spelled out here.
  EXPECT_EQ(python["entries"][0]["hub_row_id"], "row-1");
  EXPECT_EQ(python["entries"][0]["device_token_hash"], "dd22");
  EXPECT_EQ(python["entries"][0]["api_base"], "https://api.example/hub");
}

TEST(BindingsFile, EmptyText) {
  const BindingsFile file = read_ok("");
  EXPECT_EQ(file, BindingsFile{});
  // With no entries the list is written as a plain key. Once there is an entry it becomes
  // [[entries]] tables, which have to come after device_mappings; otherwise that key would belong
  // to the last entry.
  EXPECT_EQ(write_ok(file), "roster_epoch = 0\nentries = []\ndevice_mappings = []\n");
}

TEST(BindingEntry, MinimalEntryReadsWithDefaultsAndGainsTheAlwaysWrittenKeys) {
  const BindingsFile file = read_ok(kMinimalEntry);
  ASSERT_EQ(file.entries.size(), 1u);
  // The fields not set below keep the defaults of the struct, so the comparison also checks that
  // absent keys read as those defaults.
  BindingEntry expected;
  expected.local_key = "k1";
  expected.origin = "https://app.example";
  expected.org_id = "org-1";
  expected.kind = BindingKind::kWeb;
  expected.bound_at = at("2025-03-01T08:30:05Z");
  expected.state = BindingState::kActive;
  EXPECT_EQ(file.entries[0], expected);
  EXPECT_EQ(write_ok(file), kMinimalEntryWritten);
  // The longer written form and the short one mean the same file.
  EXPECT_EQ(read_ok(kMinimalEntryWritten), file);
}

// The form of a shell entry that lacks both keys: it must read without an error and gain them as
// empty texts when it is written.
TEST(BindingEntry, MissingOriginAndOrgIdReadAsEmptyText) {
  const BindingsFile file = read_ok(
      "[[entries]]\nlocal_key = \"shell_r\"\nkind = \"web\"\nbound_at = \"2025-03-01T08:30:05Z\"\nstate = "
      "\"pending\"\n");
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].origin, "");
  EXPECT_EQ(file.entries[0].org_id, "");
  const std::string text = write_ok(file);
  EXPECT_THAT(text, HasSubstr("\norigin = \"\"\n"));
  EXPECT_THAT(text, HasSubstr("\norg_id = \"\"\n"));
}

TEST(BindingEntry, StrictnessOfTheRequiredKeysAndEnumerations) {
  struct Case {
    std::string body;  // the keys of one [[entries]] table
    std::string error;
  };
  // The three required keys besides local_key, so that a case built with it can go wrong only in
  // the part it adds.
  const std::string rest = "kind = \"web\"\nbound_at = \"2025-03-01T08:30:05Z\"\nstate = \"active\"\n";
  // Three variants are listed with "one of", while the two of `kind` are joined with "or", as the
  // cases show.
  const std::string state_variants = ", expected one of `pending`, `active`, `revoking`";
  // The empty table lacks four keys and is reported for local_key, the first of them. Names must
  // match exactly, so Local_key and localKey are unknown keys and local_key still counts as
  // missing. A time must be a text with seconds and an offset: a bare TOML datetime is a wrong
  // type, and a text that stops early is a premature end.
  const std::vector<Case> cases = {
      {"", "missing field `local_key`"},
      {"Local_key = \"k\"\n" + rest, "missing field `local_key`"},
      {"localKey = \"k\"\n" + rest, "missing field `local_key`"},
      {"local_key = \"k\"\nbound_at = \"2025-03-01T08:30:05Z\"\nstate = \"active\"\n", "missing field `kind`"},
      {"local_key = \"k\"\nkind = \"web\"\nstate = \"active\"\n", "missing field `bound_at`"},
      {"local_key = \"k\"\nkind = \"web\"\nbound_at = \"2025-03-01T08:30:05Z\"\n", "missing field `state`"},
      // Lacking `origin` is fine, so an entry that also lacks `state` is reported for `state`.
      {"local_key = \"k\"\norg_id = \"o\"\nkind = \"web\"\nbound_at = \"2025-03-01T08:30:05Z\"\n",
       "missing field `state`"},
      {"local_key = \"k\"\nkind = \"web\"\nbound_at = \"2025-03-01T08:30:05Z\"\nstate = \"Active\"\n",
       "unknown variant `Active`" + state_variants},
      {"local_key = \"k\"\nkind = \"web\"\nbound_at = \"2025-03-01T08:30:05Z\"\nstate = \"revoked\"\n",
       "unknown variant `revoked`" + state_variants},
      {"local_key = \"k\"\nkind = \"Web\"\nbound_at = \"2025-03-01T08:30:05Z\"\nstate = \"active\"\n",
       "unknown variant `Web`, expected `web` or `standalone`"},
      {"local_key = \"k\"\nkind = 1\nbound_at = \"2025-03-01T08:30:05Z\"\nstate = \"active\"\n",
       "invalid type: integer `1`, expected enum BindingKind"},
      {"local_key = \"k\"\nkind = \"web\"\nbound_at = \"2025-03-01T08:30:05Z\"\nstate = [\"active\"]\n",
       "invalid type: sequence, expected enum BindingState"},
      {"local_key = \"k\"\nkind = \"web\"\nbound_at = 2025-03-01T08:30:05Z\nstate = \"active\"\n",
       "invalid type: datetime, expected a formatted date and time string"},
      {"local_key = \"k\"\nkind = \"web\"\nbound_at = \"2025-03-01 08:30\"\nstate = \"active\"\n",
       "premature end of input"},
      {"local_key = \"k\"\nkind = \"web\"\nbound_at = \"2025-03-01T08:30:05\"\nstate = \"active\"\n",
       "premature end of input"},
      {"local_key = 7\n" + rest, "invalid type: integer `7`, expected a string"},
      {"local_key = \"k\"\ncredential_missing = \"yes\"\n" + rest, "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Only the start is compared, because the key and the position follow the message. They are
    // checked in the next test.
    EXPECT_THAT(error_of("[[entries]]\n" + c.body), StartsWith(c.error)) << c.body;
  }
}

TEST(BindingEntry, ErrorsNameTheKeyAndItsPlace) {
  EXPECT_EQ(error_of("[[entries]]\nlocal_key = \"k\"\nkind = \"web\"\nbound_at = \"2025-03-01T08:30:05Z\"\n"
                     "state = \"revoked\"\n"),
            "unknown variant `revoked`, expected one of `pending`, `active`, `revoking` for key `entries[0].state` "
            "at line 5 column 9");
  // A bad entry among good ones fails the whole file.
  EXPECT_THAT(
      error_of(kMinimalEntry + "[[entries]]\nlocal_key = \"k2\"\nkind = \"web\"\nstate = \"active\"\n" + kMinimalEntry),
      StartsWith("missing field `bound_at` for key `entries[1]`"));
  // The epoch is unsigned. The value begins after the 15 characters of `roster_epoch = `, so the
  // column is 16.
  EXPECT_EQ(error_of("roster_epoch = -1\n"),
            "invalid value: integer `-1`, expected u64 for key `roster_epoch` at line 1 column 16");
}

// A variant may also be given as a table with its name as the only key and an empty table as the
// value. It is written back as a plain text.
TEST(BindingEntry, KindInTableForm) {
  const BindingsFile file = read_ok(
      "[[entries]]\nlocal_key = \"k\"\nkind = { standalone = {} }\nbound_at = \"2025-03-01T08:30:05Z\"\n"
      "state = \"active\"\n");
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].kind, BindingKind::kStandalone);
  EXPECT_THAT(write_ok(file), HasSubstr("\nkind = \"standalone\"\n"));
}

TEST(BindingEntry, ArrayForm) {
  // In the array form the place of a value decides its field. State is the 13th and the last
  // required one, so this is the shortest array that can be read.
  const std::string first13 =
      R"("k", "row", "https://o", "b", "org", "Org", "h1", "d1", "https://api", "web", "2025-03-01T08:30:05Z", )"
      R"("2025-03-02T00:00:00Z", "active")";
  const BindingsFile thirteen = read_ok("entries = [[" + first13 + "]]\n");
  ASSERT_EQ(thirteen.entries.size(), 1u);
  const BindingEntry& entry = thirteen.entries[0];
  EXPECT_EQ(entry.local_key, "k");
  EXPECT_EQ(entry.hub_row_id, "row");
  EXPECT_EQ(entry.device_token_hash, "d1");
  EXPECT_EQ(entry.last_seen_at, at("2025-03-02T00:00:00Z"));
  EXPECT_EQ(entry.state, BindingState::kActive);
  // The ten fields after state are absent from the array and take their defaults.
  EXPECT_TRUE(entry.pending_revoke_row_ids.empty());
  EXPECT_FALSE(entry.features.has_value());

  // One value short: state, at index 12, is missing, and the error gives that index as the length.
  const std::string twelve = R"("k", "row", "o", "b", "org", "Org", "h1", "d1", "api", "web", "2025-03-01T08:30:05Z", )"
                             R"("2025-03-02T00:00:00Z")";
  EXPECT_THAT(error_of("entries = [[" + twelve + "]]\n"),
              StartsWith("invalid length 12, expected struct BindingEntry with 23 elements for key `entries[0]`"));
  // The number is the index of the first required field without a value, not the number of values
  // given. After "k" the indexes 1 to 8 can all be left to defaults, and `kind` at index 9 is the
  // first that cannot.
  EXPECT_THAT(error_of("entries = [[\"k\"]]\n"),
              StartsWith("invalid length 9, expected struct BindingEntry with 23 elements"));

  // 23 values and seven more, which are ignored.
  const BindingsFile thirty = read_ok(
      "entries = [[" + first13 +
      R"(, ["r1"], "note", "wh", "desk", "2025-03-03T00:00:00Z", "revoked", true, )"
      R"([["ev", "browser_grant_issued", "pair_code", "https://o", "op", "s", "l", "why", "2025-03-03T00:00:00Z"]], )"
      R"([["s1", "h2", "lbl", "2025-03-03T00:00:00Z"]], [["st"], [["v"]]], 1, 2, 3, "x", [], {}, false]]
)");
  ASSERT_EQ(thirty.entries.size(), 1u);
  // The 13 shared values and the ten from pending_revoke_row_ids to features make up the 23
  // fields.
  const BindingEntry& full = thirty.entries[0];
  EXPECT_EQ(full.pending_revoke_row_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(full.cloud_state, "revoked");
  EXPECT_TRUE(full.credential_missing);
  ASSERT_EQ(full.pending_grant_audits.size(), 1u);
  EXPECT_EQ(full.pending_grant_audits[0].reason, "why");
  ASSERT_EQ(full.browser_slots.size(), 1u);
  // The slot array has four values, and its last field may be missing.
  EXPECT_EQ(full.browser_slots[0].last_used_at, std::nullopt);
  // Features nest the same way: the first array gives a station without cameras, the second the
  // vision sources, and the third feature is absent.
  EXPECT_EQ(full.features, (BindingFeatures{LumetraFeature{"st", {}}, VisionFeature{{"v"}}, std::nullopt}));
  // Written back as tables, it reads back the same.
  EXPECT_EQ(read_ok(write_ok(thirty)), thirty);
}

// Errors inside nested records must carry the whole path down to the record, with an index for
// each list on the way.
TEST(BindingsFile, NestedRecordFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A slot that reads well, put first so that the bad one after it is reported at index 1 and not
  // 0.
  const std::string slot1 =
      "[[entries.browser_slots]]\nslot_id = \"s1\"\ntoken_hash = \"h1\"\nissued_at = \"2025-03-01T00:00:00Z\"\n";
  // The lengths again name the first required field that is missing. An audit of one value stops
  // at `via`, index 2, since `action` at index 1 has a default; one of four values passes `via`
  // and `origin` and stops at `issued_at`, index 8. A datetime in place of a slot is reported as a
  // slot without slot_id, not as a wrong type.
  const std::vector<Case> cases = {
      {kMinimalEntry + slot1 + "[[entries.browser_slots]]\nslot_id = \"s2\"\nissued_at = \"2025-03-01T00:00:00Z\"\n",
       "missing field `token_hash` for key `entries[0].browser_slots[1]`"},
      {kMinimalEntry + "browser_slots = [[\"s\", \"h\", \"l\"]]\n",
       "invalid length 3, expected struct BrowserSlot with 5 elements for key `entries[0].browser_slots[0]`"},
      {kMinimalEntry + "browser_slots = [\"s\"]\n", "invalid type: string \"s\", expected struct BrowserSlot"},
      {kMinimalEntry + "browser_slots = [2025-03-01T00:00:00Z]\n", "missing field `slot_id`"},
      {kMinimalEntry + "[[entries.pending_grant_audits]]\nevent_id = \"e\"\norigin = \"o\"\n"
                       "issued_at = \"2025-03-01T00:00:00Z\"\n",
       "missing field `via` for key `entries[0].pending_grant_audits[0]`"},
      {kMinimalEntry + "[[entries.pending_grant_audits]]\nevent_id = \"e\"\nvia = \"v\"\norigin = \"o\"\n",
       "missing field `issued_at`"},
      {kMinimalEntry + "pending_grant_audits = [[\"e\", \"browser_grant_issued\", \"v\", \"o\"]]\n",
       "invalid length 8, expected struct PendingGrantAudit with 9 elements"},
      {kMinimalEntry + "pending_grant_audits = [[\"e\"]]\n",
       "invalid length 2, expected struct PendingGrantAudit with 9 elements"},
      {"device_mappings = [[\"a\", \"b\"]]\n",
       "invalid length 2, expected struct DeviceMapping with 3 elements for key `device_mappings[0]`"},
      {"[[device_mappings]]\nphysical_key = \"a\"\ncloud_device_id = \"c\"\n", "missing field `binding_key`"},
      {"legacy_slot = []\n", "invalid length 0, expected struct LegacyAccessSlot with 3 elements"},
      {"[legacy_slot]\nclaimed_origin = \"o\"\n", "missing field `token_hash` for key `legacy_slot`"},
      {kMinimalEntry + "[entries.features]\nvision = { source_ids = \"v\" }\n",
       "invalid type: string \"v\", expected a sequence for key `entries[0].features.vision.source_ids`"},
      {kMinimalEntry + "features = \"all\"\n", "invalid type: string \"all\", expected struct BindingFeatures"},
  };
  for (const auto& c : cases) {
    // The message names the record first and the path after it; cases that leave out the path
    // check the message alone.
    EXPECT_THAT(error_of(c.text), StartsWith(c.error)) << c.text;
  }
}

TEST(BindingsFile, SubRecordArrayFormsWithDefaults) {
  // The order of the pieces matters: the keys right after the minimal entry still belong to its
  // table, and the [legacy_slot] header ends it. The tenth value of the audit is one too many and
  // is ignored.
  const BindingsFile file = read_ok(
      kMinimalEntry +
      "browser_slots = [[\"s\", \"h\", \"l\", \"2025-03-01T00:00:00Z\"]]\n"
      "pending_grant_audits = [[\"e\", \"browser_grant_revoked\", \"cloud_revoke\", \"o\", \"x\", \"s\", \"l\", "
      "\"cloud_revoke\", \"2025-03-01T00:00:00Z\", \"ignored\"]]\n"
      "features = [{ camera_ids = [\"c\"] }]\n"
      "[legacy_slot]\ntoken_hash = \"t\"\n"
      "[[device_mappings]]\nphysical_key = \"p\"\nbinding_key = \"b\"\ncloud_device_id = \"c\"\n");
  ASSERT_EQ(file.entries.size(), 1u);
  const BindingEntry& entry = file.entries[0];
  // The four values given end with issued_at, so last_used_at stays absent.
  EXPECT_EQ(entry.browser_slots,
            (std::vector<BrowserSlot>{BrowserSlot{"s", "h", "l", at("2025-03-01T00:00:00Z"), std::nullopt}}));
  ASSERT_EQ(entry.pending_grant_audits.size(), 1u);
  EXPECT_EQ(entry.pending_grant_audits[0].action, "browser_grant_revoked");
  EXPECT_EQ(entry.pending_grant_audits[0].issued_at, at("2025-03-01T00:00:00Z"));
  // The features array holds a single table, which fills the first feature by key. The station id
  // and the other two features stay absent.
  EXPECT_EQ(entry.features, (BindingFeatures{LumetraFeature{std::nullopt, {"c"}}, std::nullopt, std::nullopt}));
  EXPECT_EQ(file.legacy_slot, (LegacyAccessSlot{"t", std::nullopt, std::nullopt}));
  EXPECT_EQ(file.device_mappings, (std::vector<DeviceMapping>{DeviceMapping{"p", "b", "c"}}));
}

TEST(BindingsFile, TimesAreWrittenInUtcWithTheFewestExactFractionDigits) {
  struct Case {
    std::string read;
    std::string written;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: .5 becomes
  // .500, while .000250 needs six. Offsets are turned into UTC, so 16:30:05+08:00 becomes
  // 08:30:05Z and 12:00 at -01:30 becomes 13:30Z. A lower case t and z are accepted and written in
  // upper case.
  const std::vector<Case> cases = {
      {"2025-03-01T16:30:05+08:00", "2025-03-01T08:30:05Z"},
      {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z"},
      {"2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00.500Z"},
      {"2025-03-01T12:00:00.000250Z", "2025-03-01T12:00:00.000250Z"},
      {"2025-03-01T12:00:00.000000007-01:30", "2025-03-01T13:30:00.000000007Z"},
      {"2025-03-01t12:00:00.120z", "2025-03-01T12:00:00.120Z"},
  };
  for (const auto& c : cases) {
    // The same time goes into a required field of the entry, a required one of a slot and an
    // optional one, so all three must follow the same rule.
    const BindingsFile file =
        read_ok("[[entries]]\nlocal_key = \"k\"\nkind = \"web\"\nstate = \"active\"\nbound_at = \"" + c.read +
                "\"\n[[entries.browser_slots]]\nslot_id = \"s\"\ntoken_hash = \"h\"\nissued_at = \"" + c.read +
                "\"\nlast_used_at = \"" + c.read + "\"\n");
    const std::string text = write_ok(file);
    EXPECT_THAT(text, HasSubstr("\nbound_at = \"" + c.written + "\"\n")) << c.read;
    EXPECT_THAT(text, HasSubstr("\nissued_at = \"" + c.written + "\"\n")) << c.read;
    EXPECT_THAT(text, HasSubstr("\nlast_used_at = \"" + c.written + "\"\n")) << c.read;
  }
}

TEST(BindingsFile, SubRecordsWrittenForms) {
  // The expected text is built from the written minimal entry, so a case lists only what differs
  // from it.
  struct Case {
    std::string tail;        // appended to the minimal entry
    std::string written;     // appended to its written form
    // Empty for the feature cases, which add tables without replacing a key that is always
    // written.
    std::string moved = "";  // a list of the written form that now comes as an array of tables
  };
  const std::vector<Case> cases = {
      // An audit without `action` gets the grant action.
      {"[[entries.pending_grant_audits]]\nevent_id = \"e\"\nvia = \"pair_complete\"\norigin = \"o\"\n"
       "issued_at = \"2025-03-01T00:00:00Z\"\n",
       "\n[[entries.pending_grant_audits]]\nevent_id = \"e\"\naction = \"browser_grant_issued\"\nvia = "
       "\"pair_complete\"\n"
       "origin = \"o\"\nissued_at = \"2025-03-01T00:00:00Z\"\n",
       "pending_grant_audits = []\n"},
      // A slot without a label keeps an empty one; no last use, no key.
      {"[[entries.browser_slots]]\nslot_id = \"s\"\ntoken_hash = \"h\"\nissued_at = \"2025-03-01T00:00:00Z\"\n",
       "\n[[entries.browser_slots]]\nslot_id = \"s\"\ntoken_hash = \"h\"\nlabel = \"\"\n"
       "issued_at = \"2025-03-01T00:00:00Z\"\n",
       "browser_slots = []\n"},
      {"[entries.features]\n", "\n[entries.features]\n"},
      {"[entries.features.lumetra]\n", "\n[entries.features]\n\n[entries.features.lumetra]\ncamera_ids = []\n"},
      {"features = { dimensioning = {} }\n", "\n[entries.features]\n\n[entries.features.dimensioning]\n"},
      {"[entries.features.vision]\nsource_ids = [\"v1\"]\n",
       "\n[entries.features]\n\n[entries.features.vision]\nsource_ids = [\"v1\"]\n"},
      {"[entries.features.vision]\n", "\n[entries.features]\n\n[entries.features.vision]\nsource_ids = []\n"},
  };
  for (const auto& c : cases) {
    const BindingsFile file = read_ok(kMinimalEntry + c.tail);
    const std::string text = write_ok(file);
    std::string expected = kMinimalEntryWritten;
    // A list that now has a record is written as tables after the plain keys, so its `= []` line
    // must go from the expected text. The text in `moved` has to match that line exactly: if find
    // came back empty-handed, erase would throw.
    if (!c.moved.empty()) expected.erase(expected.find(c.moved), c.moved.size());
    EXPECT_EQ(text, expected + c.written) << c.tail;
    // What was added on writing, such as the default action or the empty label, does not change
    // what the text means.
    EXPECT_EQ(read_ok(text), file) << c.tail;
  }
  // What the feature cases read as.
  EXPECT_EQ(read_ok(kMinimalEntry + "[entries.features]\n").entries[0].features, BindingFeatures{});
  // A feature table without keys is still a feature that is present. It must not read as absent,
  // or the table would be lost on the next save.
  EXPECT_EQ(read_ok(kMinimalEntry + "[entries.features.lumetra]\n").entries[0].features,
            (BindingFeatures{LumetraFeature{}, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_ok(kMinimalEntry + "features = { dimensioning = {} }\n").entries[0].features,
            (BindingFeatures{std::nullopt, std::nullopt, DimensioningFeature{}}));
}

TEST(BindingsFile, UnknownKeysVanishAtEveryLevel) {
  // The text without any unknown keys, as the writer produces it, to compare with at the end.
  const std::string known = write_ok(full_file());
  // The same file as full_file() with extra keys, tables and lists at each level. Many are near
  // misses of real names, by case, by camel case or by a trailing blank as in "state ", and carry
  // other values, so a reader that matched loosely would end up with a different file. The second
  // audit has no action and the second slot no label, and their defaults give the values of
  // full_file().
  const std::string with_unknown = R"(Roster_epoch = 1
future = { nested = [1, 2, { deep = true }] }
roster_epoch = 42

[legacy_slot]
token_hash = "legacy-hash"
tokenHash = "other"
claimed_origin = "https://old.example"
extra = 1

[[entries]]
local_key = "row-1"
Local_key = "row-x"
localKey = "row-y"
hub_row_id = "row-1"
hubRowId = "z"
origin = "https://app.example"
brand = "quillory"
org_id = "org-9"
org_name = "仓库 \"A\"\\B"
local_token_hash = "aa11"
device_token_hash = "dd22"
api_base = "https://api.example/hub"
kind = "standalone"
bound_at = "2025-03-01T08:30:05Z"
last_seen_at = "2025-03-02T00:00:00.123Z"
state = "active"
"state " = "revoked"
pending_revoke_row_ids = ["r1", "r2"]
cloud_missing_note = "gone"
warehouse_name = "WH 1"
display_name = "Desk 3"
last_confirmed_at = "2025-03-02T00:00:00.000250Z"
cloud_state = "suspended"
credential_missing = true

[entries.later]
anything = 2025-01-01T00:00:00Z

[[entries.pending_grant_audits]]
event_id = "ev-1"
action = "browser_grant_revoked"
via = "evicted_lru"
origin = "https://app.example"
operator = "ops"
slot_id = "slot-0"
slot_label = "old laptop"
reason = "evicted_lru"
issued_at = "2025-03-03T10:00:00.000000001Z"
Operator = "x"

[[entries.pending_grant_audits]]
event_id = "ev-2"
via = "pair_code"
origin = "https://app.example"
issued_at = "2025-03-03T10:00:01Z"

[[entries.browser_slots]]
slot_id = "slot-1"
token_hash = "bb33"
label = "front desk"
issued_at = "2025-03-03T10:00:01Z"
last_used_at = "2025-03-04T00:00:00.5Z"
lastUsedAt = "2020-01-01T00:00:00Z"

[[entries.browser_slots]]
slot_id = "slot-2"
token_hash = "cc44"
issued_at = "2025-03-03T10:00:02Z"

[entries.features]
audio = { on = true }

[entries.features.lumetra]
station_id = "st-1"
camera_ids = ["cam-1"]
Station_id = "y"

[entries.features.vision]
source_ids = ["v1", "v2"]
sources = ["v3"]

[entries.features.dimensioning]
station_id = "dim-1"
mode = "fast"

[[entries]]
local_key = "shell_row-2"
hub_row_id = "row-2"
org_id = "org-9"
kind = "web"
bound_at = "2025-03-05T00:00:00Z"
state = "revoking"
cloud_state = "revoked"
credential_missing = true

[[device_mappings]]
physical_key = "usb:1234"
binding_key = "row-1"
cloud_device_id = "dev-1"
note = "x"

[[device_mappings]]
physical_key = "net:10.0.0.5:9100"
binding_key = "row-1"
cloud_device_id = "dev-2"

[[later_list]]
x = 1
)";
  const BindingsFile file = read_ok(with_unknown);
  // Equal values show that the extra keys were neither taken for known ones nor reported as
  // errors.
  EXPECT_EQ(file, full_file());
  // Unknown keys are not carried along: reading a file and saving it drops them.
  EXPECT_EQ(write_ok(file), known);
}

TEST(BindingsFile, EntryWithoutOptionalKeysRoundTrips) {
  // Starts from the full file, so the other optional keys stay set and only the three removed ones
  // can account for a difference.
  BindingsFile file = full_file();
  BindingEntry& entry = file.entries[0];
  entry.hub_row_id.reset();
  entry.device_token_hash.reset();
  entry.features.reset();
  const std::string text = write_ok(file);
  // Cuts out the plain keys of the first entry, up to its first audit table. The shell entry
  // further down does have a hub_row_id, so a search of the whole text would find that one.
  const std::string first_entry =
      text.substr(text.find("[[entries]]"), text.find("[[entries.pending") - text.find("[[entries]]"));
  EXPECT_THAT(first_entry, Not(HasSubstr("hub_row_id")));
  EXPECT_THAT(first_entry, Not(HasSubstr("device_token_hash")));
  // The shell entry has no features either, so here the whole text can be searched.
  EXPECT_THAT(text, Not(HasSubstr("features")));
  EXPECT_EQ(read_ok(text), file);
}

// TOML integers are read and written here as signed 64-bit values, while the epoch is an unsigned
// one, so its upper half has no written form.
TEST(BindingsFile, RosterEpochBeyondTheTomlRangeCannotBeWritten) {
  BindingsFile file;
  // The largest signed 64-bit value, 2^63 - 1, still goes through both ways without loss.
  file.roster_epoch = 9223372036854775807ull;
  EXPECT_EQ(read_ok(write_ok(file)).roster_epoch, 9223372036854775807ull);
  // One more is 2^63. The write must fail with an error that names the key, instead of putting a
  // negative or cut-off number into the file.
  file.roster_epoch = 9223372036854775808ull;
  auto text = write_bindings_toml(file);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "out-of-range value for u64 type for key `roster_epoch`");
}

}  // namespace
