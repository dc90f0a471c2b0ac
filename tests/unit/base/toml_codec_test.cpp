/*
 * Checks the record codec's TOML reader and writer on a tree of nested records shaped like a
 * settings file. The describe functions list the fields, and from them follow the order of written
 * keys, the defaults and the key paths in messages. Written texts are compared with two golden
 * texts and also given to Python's tomllib as an independent reader. Texts that should load go
 * through read_ok, those that should fail go through outcome, and both pass the shared fake sealer
 * because the hub holds secrets.
 */
#include "core/base/toml_codec.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec_test_records.hpp"
#include "core/base/instant.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/tomllib.hpp"

using namespace std::chrono_literals;
using codec_test::Mode;
using corvane::Result;
using corvane::SecretText;
using corvane::WallTime;
namespace codec = corvane::codec;

namespace toml_test {

struct Paper {
  // These are floats on purpose: 4.1f widened to double is written as 4.099999904632568, and
  // reading that back must give 4.1f again.
  float w_in = 0;
  float h_in = 0;
  std::string source = "manual";
};
struct Printer {
  std::string name;
  std::uint16_t port = 9100;
  std::optional<Paper> paper;
  Mode kind = Mode::kWeb;
  std::optional<std::string> note;
};
struct Calibration {
  // This default has to stay different from the 1.0 that Dimensioning sets, since that is how the
  // tests tell which of the two defaults was used.
  double scale = 0.0;
  std::optional<WallTime> calibrated_at;
  std::optional<std::array<double, 3>> block_known_mm;
};
struct Acceptance {
  std::string status = "none";
  std::optional<WallTime> checked_at;
};
struct Hiprec {
  std::string adapter;
  std::optional<std::array<double, 3>> translation;
  Acceptance acceptance;
};
// Both members are optional, so the table can be present and still empty. The full record relies
// on this to produce a bare `[tuning]` header, and the reader must keep that apart from no table
// at all.
struct Tuning {
  std::optional<std::uint64_t> poll_secs;
  std::optional<std::string> level;
};
struct Dimensioning {
  bool enabled = false;
  std::vector<std::string> tags;
  Calibration calibration{1.0, {}, {}};  // an absent table differs from an empty one
  Hiprec hiprec;
};
// Sits in a list inside Entry, which is itself in a list, and so gives the doubly nested header
// `[[entries.browser_slots]]`.
struct Slot {
  std::string origin;
  std::uint64_t since = 0;
};
struct Entry {
  std::string id;
  Mode mode = Mode::kWeb;
  WallTime created_at{};
  std::vector<Slot> browser_slots;
};
struct Hub {
  std::string name;
  SecretText password;
  std::optional<SecretText> claim_token;
  std::optional<WallTime> rotated_at;
  // Unsigned here, while a TOML integer is a signed 64-bit number, so the upper half of the range
  // cannot be written.
  std::uint64_t counter = 0;
  std::vector<std::string> aliases;
};
struct Root {
  std::uint32_t format_version = 0;
  Hub hub;
  std::vector<Printer> printers;
  std::vector<Entry> entries;
  Dimensioning dimensioning;
  std::map<std::string, std::uint32_t> limits;
  std::optional<Tuning> tuning;
  std::vector<double> ratios;
};

const codec::RecordInfo& describe(codec::Tag<Paper>) {
  // There is no record-wide default, so w_in and h_in must be given and only source may be left
  // out.
  static const codec::RecordInfo info = codec::record<Paper>("Paper")
                                            .field("w_in", &Paper::w_in)
                                            .field("h_in", &Paper::h_in)
                                            .field("source", &Paper::source, codec::kDefault);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Printer>) {
  // The record-wide flag lets fields be left off, and kRequired takes name out of that rule. The
  // call order also numbers the array form: name, port, paper, kind, note.
  static const codec::RecordInfo info = codec::record<Printer>("Printer", codec::kDefault)
                                            .field("name", &Printer::name, codec::kRequired)
                                            .field("port", &Printer::port)
                                            .field("paper", &Printer::paper)
                                            .field("kind", &Printer::kind)
                                            .field("note", &Printer::note);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Calibration>) {
  static const codec::RecordInfo info = codec::record<Calibration>("Calibration", codec::kDefault)
                                            .field("scale", &Calibration::scale)
                                            .field("calibrated_at", &Calibration::calibrated_at)
                                            .field("block_known_mm", &Calibration::block_known_mm);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Acceptance>) {
  static const codec::RecordInfo info = codec::record<Acceptance>("Acceptance", codec::kDefault)
                                            .field("status", &Acceptance::status)
                                            .field("checked_at", &Acceptance::checked_at);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Hiprec>) {
  static const codec::RecordInfo info = codec::record<Hiprec>("Hiprec", codec::kDefault)
                                            .field("adapter", &Hiprec::adapter)
                                            .field("translation", &Hiprec::translation)
                                            .field("acceptance", &Hiprec::acceptance);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Tuning>) {
  static const codec::RecordInfo info = codec::record<Tuning>("Tuning", codec::kDefault)
                                            .field("poll_secs", &Tuning::poll_secs)
                                            .field("level", &Tuning::level);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Dimensioning>) {
  static const codec::RecordInfo info = codec::record<Dimensioning>("Dimensioning", codec::kDefault)
                                            .field("enabled", &Dimensioning::enabled)
                                            .field("tags", &Dimensioning::tags)
                                            .field("calibration", &Dimensioning::calibration)
                                            .field("hiprec", &Dimensioning::hiprec);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Slot>) {
  static const codec::RecordInfo info =
      codec::record<Slot>("Slot", codec::kDefault).field("origin", &Slot::origin).field("since", &Slot::since);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Entry>) {
  static const codec::RecordInfo info = codec::record<Entry>("Entry", codec::kDefault)
                                            .field("id", &Entry::id)
                                            .field("mode", &Entry::mode)
                                            .field("created_at", &Entry::created_at)
                                            .field("browser_slots", &Entry::browser_slots);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Hub>) {
  static const codec::RecordInfo info = codec::record<Hub>("Hub", codec::kDefault)
                                            .field("name", &Hub::name)
                                            .field("password", &Hub::password)
                                            .field("claim_token", &Hub::claim_token)
                                            .field("rotated_at", &Hub::rotated_at)
                                            .field("counter", &Hub::counter)
                                            .field("aliases", &Hub::aliases);
  return info;
}
const codec::RecordInfo& describe(codec::Tag<Root>) {
  // The order here decides the order of the written keys, but only within two groups: plain values
  // come first and tables after them. That is why ratios, the last field, is written above
  // `[hub]`; below a header the key would belong to that table.
  static const codec::RecordInfo info = codec::record<Root>("Root", codec::kDefault)
                                            .field("format_version", &Root::format_version)
                                            .field("hub", &Root::hub)
                                            .field("printers", &Root::printers)
                                            .field("entries", &Root::entries, codec::kOmitEmpty)
                                            .field("dimensioning", &Root::dimensioning)
                                            .field("limits", &Root::limits, codec::kOmitEmpty)
                                            .field("tuning", &Root::tuning)
                                            .field("ratios", &Root::ratios);
  return info;
}

// Seals by reversing behind a prefix; "bad" cannot be opened, "unsealable" cannot be sealed.
class FakeSealer final : public codec::Sealer {
 public:
  // Stored text without this prefix counts as plain and is taken as it stands, which is how an
  // unsealed password in a file still loads.
  bool is_sealed(std::string_view stored) const override { return stored.starts_with("sealed:"); }
  Result<std::string> seal(std::string_view plain) const override {
    if (plain == "unsealable") return corvane::fail("sealing failed");
    return "sealed:" + std::string(plain.rbegin(), plain.rend());
  }
  Result<std::string> unseal(std::string_view sealed) const override {
    // 7 is the length of `sealed:`, so the argument has to be text that is_sealed accepts; substr
    // throws on anything shorter than the prefix.
    const std::string_view body = sealed.substr(7);
    // The comparison is made on the stored body before it is reversed, so the text that fails to
    // open is `sealed:bad`.
    if (body == "bad") return corvane::fail("cannot open");
    return std::string(body.rbegin(), body.rend());
  }
};

// One object serves all tests, which works because its methods are const and it keeps no state.
const FakeSealer kSealer;

std::string outcome(const std::string& text) {
  auto result = codec::read_toml<Root>(text, &kSealer);
  // Returning `ok` for a text that loads makes a wrongly accepted case show up as a plain mismatch
  // with the expected message.
  return result ? "ok" : result.error().text;
}

Root read_ok(const std::string& text, const codec::Sealer* sealer = &kSealer) {
  auto result = codec::read_toml<Root>(text, sealer);
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a failure
  // the test goes on with a default Root.
  EXPECT_TRUE(result) << text << "\n" << (result ? "" : result.error().text);
  return result ? *result : Root{};
}

// The text must be valid RFC 3339, because the parse result is dereferenced without a check.
WallTime at(std::string_view text) { return *corvane::parse_rfc3339(text); }

// tomllib and our reader must see the same values in a written text.
void expect_python_agrees(const std::string& text) { corvane::testing::expect_tomllib_agrees(text); }

// Each value is picked for a rule of the writer, and the result is compared with kFullGolden
// character by character, so a change here needs the same change there.
Root full_root() {
  Root root;
  root.format_version = 7;
  root.hub.name = "desk \"A\"";
  root.hub.password = SecretText("pw");
  // Already sealed text that could not be opened; the writer has to put it back unchanged instead
  // of sealing it a second time.
  root.hub.claim_token = SecretText::unopened("sealed:bad");
  root.hub.rotated_at = at("2024-05-01T08:30:00.250Z");
  // This is 2^63 - 1, the largest integer TOML can hold; one more is refused in the Failures test.
  root.hub.counter = 9223372036854775807ull;
  // A list of one stays on its line, while the longer lists are written one element per line with
  // a trailing comma.
  root.hub.aliases = {"solo"};
  // The first note is an empty string and the second is absent: the first gives `note = ""`, the
  // second gives no key. The same contrast holds for paper, which has a table in the first printer
  // only.
  root.printers = {Printer{"Label", 9100, Paper{4.1f, 6.0f, "manual"}, Mode::kStandalone, ""},
                   Printer{"Plain", 515, std::nullopt, Mode::kWeb, std::nullopt}};
  // The slots of e1 become headers of their own, whereas the empty list of e2 has no element to
  // carry a header and is written as `browser_slots = []`.
  root.entries = {Entry{"e1", Mode::kWeb, at("2024-05-01T08:30:00Z"), {{"https://a", 1}, {"https://b", 2}}},
                  Entry{"e2", Mode::kWeb, WallTime{}, {}}};
  root.dimensioning.enabled = true;
  root.dimensioning.tags = {"a\"b\\c",
                            "tab\tline\nctl\x01"
                            "del\x7F",
                            "\xE4\xB8\xAD\xE6\x96\x87"};
  root.dimensioning.calibration =
      Calibration{0.25, at("2024-05-01T08:30:00.123456Z"), std::array<double, 3>{1, 2.5, 3}};
  root.dimensioning.hiprec.adapter = "x";
  root.dimensioning.hiprec.translation = std::array<double, 3>{0.1, 0.2, 0.3};
  // The times in this record carry 0, 3, 6 or 9 fractional digits. The writer uses the smallest of
  // these that loses nothing: 250 milliseconds is `.250`, and a single nanosecond needs all nine.
  root.dimensioning.hiprec.acceptance = Acceptance{"ok", at("2024-05-01T08:30:00.000000001Z")};
  // The map sorts its keys, so `a` is written first, and the key with a space has to be quoted.
  root.limits = {{"b key", 2}, {"a", 1}};
  root.tuning = Tuning{};
  // Covers number forms that are easy to get wrong: the exponent is signed in `1e+16`, and nan and
  // -inf are bare words in TOML.
  root.ratios = {0.5, 1e16, 1e-6, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
  return root;
}

// Tables follow the plain values of their parent, and each printer's paper comes directly after
// that printer, because `[printers.paper]` belongs to the latest `[[printers]]` element above it.
const char* kFullGolden = R"(format_version = 7
ratios = [
    0.5,
    1e+16,
    1e-6,
    nan,
    -inf,
]

[hub]
name = "desk \"A\""
password = "sealed:wp"
claim_token = "sealed:bad"
rotated_at = "2024-05-01T08:30:00.250Z"
counter = 9223372036854775807
aliases = ["solo"]

[[printers]]
name = "Label"
port = 9100
kind = "standalone"
note = ""

[printers.paper]
w_in = 4.099999904632568
h_in = 6.0
source = "manual"

[[printers]]
name = "Plain"
port = 515
kind = "web"

[[entries]]
id = "e1"
mode = "web"
created_at = "2024-05-01T08:30:00Z"

[[entries.browser_slots]]
origin = "https://a"
since = 1

[[entries.browser_slots]]
origin = "https://b"
since = 2

[[entries]]
id = "e2"
mode = "web"
created_at = "1970-01-01T00:00:00Z"
browser_slots = []

[dimensioning]
enabled = true
tags = [
    "a\"b\\c",
    "tab\tline\nctl\u0001del\u007F",
    "中文",
]

[dimensioning.calibration]
scale = 0.25
calibrated_at = "2024-05-01T08:30:00.123456Z"
block_known_mm = [
    1.0,
    2.5,
    3.0,
]

[dimensioning.hiprec]
adapter = "x"
translation = [
    0.1,
    0.2,
    0.3,
]

[dimensioning.hiprec.acceptance]
status = "ok"
checked_at = "2024-05-01T08:30:00.000000001Z"

[limits]
a = 1
"b key" = 2

[tuning]
)";

// Absent optionals leave no key behind. Empty printers and ratios are written as `[]`, while
// entries and limits vanish through kOmitEmpty. The scale of 1.0 comes from the initialiser in
// Dimensioning, not from Calibration itself.
const char* kDefaultGolden = R"(format_version = 0
printers = []
ratios = []

[hub]
name = ""
password = "sealed:"
counter = 0
aliases = []

[dimensioning]
enabled = false
tags = []

[dimensioning.calibration]
scale = 1.0

[dimensioning.hiprec]
adapter = ""

[dimensioning.hiprec.acceptance]
status = "none"
)";

}  // namespace toml_test

using namespace toml_test;

TEST(TomlWriter, DefaultRecordGolden) {
  auto text = codec::write_toml(Root{}, &kSealer);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, kDefaultGolden);
  expect_python_agrees(*text);
}

TEST(TomlWriter, FullRecordGolden) {
  auto text = codec::write_toml(full_root(), &kSealer);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, kFullGolden);
  expect_python_agrees(*text);

  // Reading the golden back and writing it again gives the same text; the sealed secret that
  // cannot be opened stays as it was.
  const Root again = read_ok(kFullGolden);
  EXPECT_EQ(again.hub.password.plain(), "pw");
  ASSERT_TRUE(again.hub.claim_token);
  // Reading succeeds although this secret cannot be opened; the stored text is kept and marked
  // instead.
  EXPECT_TRUE(again.hub.claim_token->is_unopened());
  EXPECT_EQ(again.printers[0].paper->w_in, 4.1f);
  EXPECT_EQ(again.dimensioning.calibration.calibrated_at, at("2024-05-01T08:30:00.123456Z"));
  auto rewritten = codec::write_toml(again, &kSealer);
  ASSERT_TRUE(rewritten) << rewritten.error().text;
  // Comparing texts also covers the nan in ratios, which would be unequal to itself if the records
  // were compared by value.
  EXPECT_EQ(*rewritten, kFullGolden);
}

// The steps build on one another: writing stops at a failing field, so each cause is put right
// before the next one is set up. A counter left out of range, for example, would be reported
// before the printers were reached.
TEST(TomlWriter, Failures) {
  Root root;
  EXPECT_EQ(codec::write_toml(root).error().text, "a secret cannot be written without a sealer for key `hub.password`");
  root.hub.password = SecretText("unsealable");
  EXPECT_EQ(codec::write_toml(root, &kSealer).error().text, "sealing failed for key `hub.password`");
  root.hub.password = SecretText::unopened("sealed:bad");
  EXPECT_TRUE(codec::write_toml(root));  // kept as read; no sealer needed
  // This is 2^63, one above the largest TOML integer.
  root.hub.counter = 9223372036854775808ull;
  EXPECT_EQ(codec::write_toml(root).error().text, "out-of-range value for u64 type for key `hub.counter`");
  root.hub.counter = 0;
  root.printers.push_back(Printer{"p\xFF", 9100, std::nullopt, Mode::kWeb, std::nullopt});
  EXPECT_EQ(codec::write_toml(root).error().text,
            "text that is not UTF-8 cannot be written for key `printers[0].name`");
  root.printers.clear();
  root.limits = {{"bad\xFF", 1}};
  // The message names the parent `limits`, since the key itself is not valid text and cannot be
  // shown in a path.
  EXPECT_EQ(codec::write_toml(root).error().text, "a key that is not UTF-8 cannot be written for key `limits`");
  codec_test::Mixed mixed;
  // TOML has no null. The reported path goes on into the JSON value, down to index 1 of the array.
  mixed.extra = nlohmann::json::parse(R"({"a":[1,null]})");
  EXPECT_EQ(codec::write_toml(mixed).error().text, "a JSON null cannot be written as TOML for key `extra.a[1]`");
  EXPECT_EQ(codec::write_toml(std::vector<int>{}).error().text, "a TOML document holds a table");
}

TEST(TomlReader, TablesInlineOrHeaderAlike) {
  const Root inline_form = read_ok("hub = { name = \"x\", counter = 3 }\n");
  const Root header_form = read_ok("[hub]\nname = \"x\"\ncounter = 3\n");
  EXPECT_EQ(inline_form.hub.name, "x");
  // This compares the written texts, so it covers the fields that neither form mentions too.
  EXPECT_EQ(codec::write_toml(inline_form, &kSealer), codec::write_toml(header_form, &kSealer));

  // Names match by exact case, so `Hub` and `NAME` are unknown keys and are skipped, as is an
  // array mixing a number, a table and a date.
  const Root skipped = read_ok("Hub = { name = \"x\" }\nunknown = [1, { a = 2 }, 1979-05-27]\n[hub]\nNAME = \"y\"\n");
  EXPECT_EQ(skipped.hub.name, "");

  // An absent nested table takes the parent's default; an empty one reads as the record's own.
  EXPECT_EQ(read_ok("").dimensioning.calibration.scale, 1.0);
  EXPECT_EQ(read_ok("[dimensioning]\nenabled = true\n").dimensioning.calibration.scale, 1.0);
  EXPECT_EQ(read_ok("[dimensioning.calibration]\n").dimensioning.calibration.scale, 0.0);

  // A date-time where a record stands reads as a table naming no field.
  EXPECT_EQ(read_ok("hub = 2024-01-01T00:00:00Z\n").hub.name, "");

  EXPECT_TRUE(read_ok("[tuning]\n").tuning.has_value());
  EXPECT_FALSE(read_ok("").tuning.has_value());
  // An integer is accepted where a floating-point number is expected; the reverse is refused, as
  // the `port = 1.5` case in the Errors test shows.
  EXPECT_EQ(read_ok("ratios = [1, 2.5]\n").ratios, (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(read_ok("printers = [{ name = \"p\", paper = { w_in = 4, h_in = 6 } }]\n").printers[0].paper->h_in, 6.0f);
  // An empty string is a value and must not turn into an absent one.
  EXPECT_EQ(read_ok("[[printers]]\nname = \"p\"\nnote = \"\"\n").printers[0].note, std::optional<std::string>(""));
  EXPECT_EQ(read_ok("[[printers]]\nname = \"p\"\n").printers[0].note, std::nullopt);
  // 16:30 at an offset of eight hours is 08:30 UTC, and the half second is kept.
  EXPECT_EQ(read_ok("[hub]\nrotated_at = \"2024-05-01T16:30:00.5+08:00\"\n").hub.rotated_at,
            at("2024-05-01T08:30:00.500Z"));
  EXPECT_EQ(read_ok("[limits]\nz = 1\na = 2\n").limits, (std::map<std::string, std::uint32_t>{{"a", 2}, {"z", 1}}));
}

TEST(TomlReader, ArrayForm) {
  // A record may also be written as an array that fills the fields by position. Fields past its
  // end take their defaults, so the port is 9100.
  const Root short_form = read_ok("printers = [[\"p\"]]\n");
  EXPECT_EQ(short_form.printers[0].port, 9100);
  // Elements beyond the last field are skipped at both levels: 99 comes after Paper's source and
  // `extra` after the printer's note.
  const Root long_form = read_ok("printers = [[\"p\", 1, [4, 6, \"auto\", 99], \"standalone\", \"n\", \"extra\"]]\n");
  EXPECT_EQ(long_form.printers[0].paper->source, "auto");
  EXPECT_EQ(long_form.printers[0].kind, Mode::kStandalone);
  // A fixed-size array likewise drops its fourth element, while one that is too short is an error.
  EXPECT_EQ(read_ok("[dimensioning.hiprec]\ntranslation = [1, 2, 3, 4]\n").dimensioning.hiprec.translation,
            (std::array<double, 3>{1, 2, 3}));
}

TEST(TomlReader, Errors) {
  // Each message ends with the key path and the position of the offending value, not of its key:
  // in `port = 70000` the value starts at column 8. Problems are reported in file order, so a
  // missing name in `printers[1]` wins over the bad port in `printers[2]`, and `name = 5` wins
  // over the bad counter below it. A date where a record is expected reads as a table without
  // known fields, which is why `paper = 1979-05-27` complains about `w_in`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"format_version = \"7\"\n",
       "invalid type: string \"7\", expected u32 for key `format_version` at line 1 column 18"},
      {"[[printers]]\nname = \"p\"\nport = 70000\n",
       "invalid value: integer `70000`, expected u16 for key `printers[0].port` at line 3 column 8"},
      {"[[printers]]\nname = \"p\"\nport = -1\n",
       "invalid value: integer `-1`, expected u16 for key `printers[0].port` at line 3 column 8"},
      {"[[printers]]\nname = \"p\"\nport = 1.5\n",
       "invalid type: floating point `1.5`, expected u16 for key `printers[0].port` at line 3 column 8"},
      {"[hub]\nname = 5\ncounter = \"x\"\n",
       "invalid type: integer `5`, expected a string for key `hub.name` at line 2 column 8"},
      {"[hub]\nrotated_at = 2024-05-01T08:30:00Z\n",
       "invalid type: datetime, expected a formatted date and time string for key `hub.rotated_at` at line 2 column "
       "14"},
      {"[hub]\nrotated_at = \"yesterday\"\n",
       "input contains invalid characters for key `hub.rotated_at` at line 2 column 14"},
      {"[dimensioning]\nenabled = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean for key `dimensioning.enabled` at line 2 column 11"},
      {"[dimensioning]\ntags = [\"a\", 1]\n",
       "invalid type: integer `1`, expected a string for key `dimensioning.tags[1]` at line 2 column 14"},
      {"[printers]\nname = \"x\"\n", "invalid type: map, expected a sequence for key `printers` at line 1 column 1"},
      {"printers = [[]]\n",
       "invalid length 0, expected struct Printer with 5 elements for key `printers[0]` at line 1 column 13"},
      {"printers = [[\"p\", 1, [4]]]\n",
       "invalid length 1, expected struct Paper with 3 elements for key `printers[0].paper` at line 1 column 22"},
      {"printers = [\"p\"]\n",
       "invalid type: string \"p\", expected struct Printer for key `printers[0]` at line 1 column 13"},
      {"printers = [{ name = \"a\" }, { port = 1 }, { port = -1 }]\n",
       "missing field `name` for key `printers[1]` at line 1 column 29"},
      {"[[printers]]\nname = \"p\"\npaper = 1979-05-27\n",
       "missing field `w_in` for key `printers[0].paper` at line 3 column 9"},
      {"[[printers]]\nname = \"p\"\nkind = {}\n",
       "wanted exactly 1 element, found 0 elements for key `printers[0].kind` at line 3 column 8"},
      {"[[printers]]\nname = \"p\"\nkind = { web = {}, standalone = {} }\n",
       "wanted exactly 1 element, more than 1 element for key `printers[0].kind` at line 3 column 8"},
      {"[[printers]]\nname = \"p\"\nkind = \"Web\"\n",
       "unknown variant `Web`, expected `web` or `standalone` for key `printers[0].kind` at line 3 column 8"},
      {"[[printers]]\nname = \"p\"\nkind = { nope = {} }\n",
       "unknown variant `nope`, expected `web` or `standalone` for key `printers[0].kind.nope` at line 3 column 17"},
      {"[[printers]]\nname = \"p\"\nkind = 5\n",
       "invalid type: integer `5`, expected enum Mode for key `printers[0].kind` at line 3 column 8"},
      {"[[printers]]\nname = \"p\"\nkind = { web = { a = 1 } }\n",
       "invalid type: map, expected an empty table or an empty array for key `printers[0].kind.web` at line 3 column "
       "16"},
      {"[dimensioning.hiprec]\ntranslation = [1, 2]\n",
       "invalid length 2, expected an array of length 3 for key `dimensioning.hiprec.translation` at line 2 column 15"},
      {"[dimensioning.hiprec]\ntranslation = [1, \"x\", 3]\n",
       "invalid type: string \"x\", expected f64 for key `dimensioning.hiprec.translation[1]` at line 2 column 19"},
      {"[limits]\na = 1\nb = -1\n", "invalid value: integer `-1`, expected u32 for key `limits.b` at line 3 column 5"},
      {"[hub]\npassword = 5\n",
       "invalid type: integer `5`, expected a string for key `hub.password` at line 2 column 12"},
      // Syntax errors are toml++'s texts with the position.
      {"a = 1\na = 2\n", "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2 column 5"},
      {"a = \n", "Error while parsing key-value pair: expected value, saw '\\n' at line 1 column 5"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(TomlReader, EnumerationForms) {
  // A variant can be a plain string or a table with one key whose value is empty. The last two
  // forms use headers, which attach to the `[[printers]]` element opened just before them, so name
  // has to be written ahead of them.
  for (const char* form : {"kind = \"standalone\"\n", "kind = { standalone = {} }\n", "kind = { standalone = [] }\n",
                           "[printers.kind]\nstandalone = {}\n", "[printers.kind.standalone]\n"}) {
    const Root root = read_ok(std::string("[[printers]]\nname = \"p\"\n") + form);
    // This has to stop the test on failure, because the next line indexes the list.
    ASSERT_EQ(root.printers.size(), 1u);
    EXPECT_EQ(root.printers[0].kind, Mode::kStandalone) << form;
  }
}

TEST(TomlReader, SecretsAreOpened) {
  const Root plain = read_ok("[hub]\npassword = \"old plain\"\n");
  EXPECT_EQ(plain.hub.password.plain(), "old plain");
  const Root sealed = read_ok("[hub]\npassword = \"sealed:wp\"\nclaim_token = \"sealed:bad\"\n");
  EXPECT_EQ(sealed.hub.password.plain(), "pw");
  // An unopened secret gives nullopt for its plain text, so it cannot be mistaken for an empty
  // password.
  EXPECT_EQ(sealed.hub.claim_token->plain(), std::nullopt);
  EXPECT_EQ(sealed.hub.claim_token->unopened_text(), "sealed:bad");
  // The caller is told which key stayed shut and why, never the stored text.
  std::vector<codec::UnopenedSecret> unopened;
  ASSERT_TRUE(
      codec::read_toml<Root>("[hub]\npassword = \"sealed:wp\"\nclaim_token = \"sealed:bad\"\n", &kSealer, &unopened));
  // Only the token is listed: the password opened normally, and a secret that stays shut does not
  // make the read fail.
  ASSERT_EQ(unopened.size(), 1u);
  EXPECT_EQ(unopened[0].path, "hub.claim_token");
  EXPECT_EQ(unopened[0].cause, "cannot open");
  // The next save seals what was plain and keeps what could not be opened.
  auto text = codec::write_toml(sealed, &kSealer);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("password = \"sealed:wp\"\nclaim_token = \"sealed:bad\"\n"), std::string::npos);
  // The password that was stored unsealed must not appear in the new text; the fake sealer writes
  // it reversed as `nialp dlo`.
  EXPECT_EQ(codec::write_toml(plain, &kSealer)->find("old plain"), std::string::npos);
}

TEST(TomlDocument, ReadsParts) {
  // The text is parsed once and then read in parts by path. The second printer has a bad port, yet
  // the adapter and the first printer can still be read, because a value is checked only when a
  // read reaches it.
  auto doc = codec::TomlDocument::parse(
      "[[printers]]\nname = \"a\"\n[[printers]]\nname = \"b\"\nport = -2\n"
      "[dimensioning.hiprec]\nadapter = \"x\"\n");
  ASSERT_TRUE(doc) << doc.error().text;
  auto hiprec = doc->read_at_for_tests<Hiprec>("dimensioning.hiprec");
  // There are two layers: the outer result says whether reading worked, the inner optional whether
  // the path exists. A missing `tuning` is therefore a success holding nothing.
  ASSERT_TRUE(hiprec && *hiprec);
  EXPECT_EQ((*hiprec)->adapter, "x");
  auto tuning = doc->read_at_for_tests<Tuning>("tuning");
  ASSERT_TRUE(tuning);
  EXPECT_FALSE(*tuning);
  auto first = doc->read_at_for_tests<Printer>("printers[0]");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "a");
  // The path and position are those of the whole document, so reading the part alone gives the
  // same message as reading the full Root below.
  EXPECT_EQ(doc->read_at_for_tests<Printer>("printers[1]").error().text,
            "invalid value: integer `-2`, expected u16 for key `printers[1].port` at line 5 column 8");
  EXPECT_EQ(doc->read<Root>().error().text,
            "invalid value: integer `-2`, expected u16 for key `printers[1].port` at line 5 column 8");
  // Broken syntax already fails in parse, before any record is involved; the header in `[a` is
  // still open at column 3, where the line ends.
  EXPECT_TRUE(codec::TomlDocument::parse("[a\n").error().text.ends_with(" at line 1 column 3"));
}

TEST(TomlReader, JsonValueFields) {
  auto mixed = codec::read_toml<codec_test::Mixed>("extra = { b = [1, 2.5, \"s\"], a = true }\n");
  ASSERT_TRUE(mixed) << mixed.error().text;
  EXPECT_EQ(mixed->extra, nlohmann::json::parse(R"({"a":true,"b":[1,2.5,"s"]})"));
  std::string deep = "[extra";
  // The header becomes `[extra.a.a...]`, two hundred tables deep in a single line. Such nesting
  // has to end in an ordinary error instead of unbounded recursion, and the message names only
  // `extra`, not the long path below it.
  for (int i = 0; i < 200; ++i) deep += ".a";
  deep += "]\n";
  auto too_deep = codec::read_toml<codec_test::Mixed>(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().text.starts_with("recursion limit exceeded for key `extra`")) << too_deep.error().text;
}
