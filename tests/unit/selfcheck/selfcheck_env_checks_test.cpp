/*
 * Feeds hand-written environment facts and temporary folders to the environment checks and
 * compares the complete result row, detail included, with an expected one. For the checks that
 * only read facts, snapshot() wraps the JSON, the check turns it into a row, and item() builds the
 * row it has to equal. The storage and local-state tests also touch the disk, and use names_in()
 * to show that no probe file stays behind. The local-state check takes no arguments and is steered
 * through the APPDATA variable, so the override has to be in place before the check is called.
 */
#include "core/selfcheck/selfcheck_env_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/hub_config.hpp"
#include "core/env/env_snapshot.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
namespace ts = corvane::testing;
using nlohmann::json;
using records::SelfCheckItem;
namespace fs = std::filesystem;

namespace {

// The cast comes before the shift, so products such as 200 * kGiB (214748364800) are computed in
// 64 bits; a plain int would overflow.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// The grade of a complete system ffmpeg depends on the build, so the expectation follows the same
// constant; a fixed "pass" would fail in builds where it is false.
constexpr const char* kSystemFfmpegPass = selfcheck::kSystemFfmpegIsTheHubs ? "pass" : "warn";

// Label and architecture are fixed, so cases differ only in their facts. The facts may be any JSON
// value, an array or null included. The label matters to the os_baseline rows, which are expected
// to carry it as their detail; SnapshotBodies repeats the text, so the two must change together.
env::EnvSnapshot snapshot(json facts) {
  return env::make_env_snapshot("Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64", "x86_64", std::move(facts));
}

// selfcheck_result() takes no detail, so it is set afterwards. The parameter has no default: a row
// without a detail must be asked for with std::nullopt, which is not the same as an empty string.
SelfCheckItem item(std::string key, std::string result, std::string capability, std::optional<std::string> detail,
                   bool applicable = true) {
  auto out = records::selfcheck_result(std::move(key), std::move(result), applicable, std::move(capability));
  out.detail = std::move(detail);
  return out;
}

// Sorted because directory_iterator gives entries in no particular order and callers compare the
// result with a list. It throws if the folder does not exist, so a passing call also shows that
// the check under test created the folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(SelfCheckEnvChecks, SnapshotBodies) {
  const std::string label = "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64";
  struct Case {
    const char* name;
    json facts;
    // A plain function pointer, so a lambda used here must not capture anything; the two below
    // build their configuration inside for that reason.
    SelfCheckItem (*check)(const env::EnvSnapshot&);
    SelfCheckItem expected;
  };
  // This check also takes the configuration, which decides the applicable flag and not the result:
  // with all_python both lambdas expect pass, with applicable false here and true for python_dim.
  auto python_plain = [](const env::EnvSnapshot& env) {
    config::HubConfig config;
    return selfcheck::check_python_sidecar(config, env);
  };
  // An empty station code is enough to make the row applicable: that the value is set counts, not
  // what it holds.
  auto python_dim = [](const env::EnvSnapshot& env) {
    config::HubConfig config;
    config.dimensioning.station_code = "";
    return selfcheck::check_python_sidecar(config, env);
  };
  // All three flags are needed for a pass. The cases below leave out numpy or set present to
  // false, and each expects fail.
  const json all_python = {{"python_sidecar", {{"present", true}, {"numpy", true}, {"scipy", true}}}};
  // A flag counts only as a JSON true: the text "true", the number 1 and null all fail. An ffmpeg
  // source that is missing, not text or "none" fails with the detail "none", while an unknown word
  // such as "Bundled" is kept and warns. The clock detail drops fractions towards zero, so -2999
  // ms gives -2s, but the grade goes by milliseconds in both directions: 119999 passes, -120000
  // and 299999 warn, 300000 and -300000 fail.
  const std::vector<Case> cases = {
      {"baseline met",
       {{"os", {{"baseline_ok", true}}}},
       selfcheck::check_os_baseline,
       item("os_baseline", "pass", "global", label)},
      {"baseline missing", json::object(), selfcheck::check_os_baseline, item("os_baseline", "fail", "global", label)},
      {"baseline as text",
       {{"os", {{"baseline_ok", "true"}}}},
       selfcheck::check_os_baseline,
       item("os_baseline", "fail", "global", label)},
      {"baseline null",
       {{"os", {{"baseline_ok", nullptr}}}},
       selfcheck::check_os_baseline,
       item("os_baseline", "fail", "global", label)},

      {"bundled ffmpeg",
       {{"ffmpeg", {{"resolved_from", "bundled"}, {"drawtext", true}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "pass", "lumetra", "bundled")},
      {"system ffmpeg",
       {{"ffmpeg", {{"resolved_from", "system"}, {"drawtext", true}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "warn", "lumetra", "system")},
      {"homebrew ffmpeg",
       {{"ffmpeg", {{"resolved_from", "homebrew"}, {"drawtext", true}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "warn", "lumetra", "homebrew")},
      {"no drawtext",
       {{"ffmpeg", {{"resolved_from", "bundled"}, {"drawtext", false}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "fail", "lumetra", "bundled")},
      {"drawtext as text",
       {{"ffmpeg", {{"resolved_from", "system"}, {"drawtext", "yes"}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "fail", "lumetra", "system")},
      {"source missing",
       {{"ffmpeg", {{"drawtext", true}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "fail", "lumetra", "none")},
      {"source none",
       {{"ffmpeg", {{"resolved_from", "none"}, {"drawtext", true}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "fail", "lumetra", "none")},
      {"source not text",
       {{"ffmpeg", {{"resolved_from", 3}, {"drawtext", true}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "fail", "lumetra", "none")},
      {"source Bundled",
       {{"ffmpeg", {{"resolved_from", "Bundled"}, {"drawtext", true}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "warn", "lumetra", "Bundled")},

      {"pdf engine present",
       {{"pdfium", {{"present", true}}}},
       selfcheck::check_pdfium,
       item("pdfium", "pass", "printing", std::nullopt)},
      {"pdf engine as number",
       {{"pdfium", {{"present", 1}}}},
       selfcheck::check_pdfium,
       item("pdfium", "fail", "printing", std::nullopt)},
      {"pdf engine missing",
       {{"pdfium", true}},
       selfcheck::check_pdfium,
       item("pdfium", "fail", "printing", std::nullopt)},

      {"helper ready, no dimensioning", all_python, python_plain,
       item("python_sidecar", "pass", "dimensioning", std::nullopt, false)},
      {"helper ready, dimensioning", all_python, python_dim,
       item("python_sidecar", "pass", "dimensioning", std::nullopt, true)},
      {"numpy missing",
       {{"python_sidecar", {{"present", true}, {"scipy", true}}}},
       python_dim,
       item("python_sidecar", "fail", "dimensioning", std::nullopt, true)},
      {"helper absent",
       {{"python_sidecar", {{"present", false}, {"numpy", true}, {"scipy", true}}}},
       python_plain,
       item("python_sidecar", "fail", "dimensioning", std::nullopt, false)},

      {"clock 119999", {{"clock_offset_ms", 119999}}, selfcheck::check_clock, item("clock", "pass", "global", "119s")},
      {"clock -2999", {{"clock_offset_ms", -2999}}, selfcheck::check_clock, item("clock", "pass", "global", "-2s")},
      {"clock -999", {{"clock_offset_ms", -999}}, selfcheck::check_clock, item("clock", "pass", "global", "0s")},
      {"clock -120000",
       {{"clock_offset_ms", -120000}},
       selfcheck::check_clock,
       item("clock", "warn", "global", "-120s")},
      {"clock 125000", {{"clock_offset_ms", 125000}}, selfcheck::check_clock, item("clock", "warn", "global", "125s")},
      {"clock 299999", {{"clock_offset_ms", 299999}}, selfcheck::check_clock, item("clock", "warn", "global", "299s")},
      {"clock 300000", {{"clock_offset_ms", 300000}}, selfcheck::check_clock, item("clock", "fail", "global", "300s")},
      {"clock -300000",
       {{"clock_offset_ms", -300000}},
       selfcheck::check_clock,
       item("clock", "fail", "global", "-300s")},
      {"clock lowest",
       {{"clock_offset_ms", std::numeric_limits<std::int64_t>::min()}},
       selfcheck::check_clock,
       item("clock", "fail", "global", "-9223372036854775s")},
      {"clock 1.5", {{"clock_offset_ms", 1.5}}, selfcheck::check_clock, item("clock", "warn", "global", std::nullopt)},
      {"clock above i64",
       {{"clock_offset_ms", std::uint64_t{1} << 63}},
       selfcheck::check_clock,
       item("clock", "warn", "global", std::nullopt)},
      {"clock as text",
       {{"clock_offset_ms", "5"}},
       selfcheck::check_clock,
       item("clock", "warn", "global", std::nullopt)},
      {"clock never measured", json::object(), selfcheck::check_clock,
       item("clock", "na", "global", "unmeasured", false)},
      {"clock not paired",
       {{"clock_unmeasured", "not_paired"}},
       selfcheck::check_clock,
       item("clock", "na", "global", "unmeasured:not_paired", false)},
      {"clock offline",
       {{"clock_unmeasured", "unreachable"}},
       selfcheck::check_clock,
       item("clock", "na", "global", "unmeasured:unreachable", false)},

      // The system's ffmpeg with everything the hub runs it with is the hub's own on Linux.
      {"complete system ffmpeg",
       {{"ffmpeg", {{"resolved_from", "system"}, {"drawtext", true}, {"missing", json::array()}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", kSystemFfmpegPass, "lumetra", "system")},
      {"system ffmpeg without an encoder",
       {{"ffmpeg", {{"resolved_from", "system"}, {"drawtext", true}, {"missing", {"encoder:libx264"}}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "fail", "lumetra", "system")},
      {"bundled ffmpeg without a muxer",
       {{"ffmpeg", {{"resolved_from", "bundled"}, {"drawtext", true}, {"missing", {"muxer:mp4"}}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "fail", "lumetra", "bundled")},
      {"homebrew ffmpeg, complete",
       {{"ffmpeg", {{"resolved_from", "homebrew"}, {"drawtext", true}, {"missing", json::array()}}}},
       selfcheck::check_ffmpeg,
       item("ffmpeg", "warn", "lumetra", "homebrew")},
  };
  // The lowest 64-bit offset is among the cases because its absolute value does not fit the signed
  // type: a check that simply negated it would overflow. It must still grade as fail, with the
  // detail -9223372036854775s.
  for (const auto& c : cases) {
    EXPECT_EQ(c.check(snapshot(c.facts)), c.expected) << c.name;
  }
  // Facts that are not an object at all.
  EXPECT_EQ(selfcheck::check_pdfium(snapshot(json::array())).result, "fail");
  // A null document counts as no measurement, so the row is na. An offset that is there but
  // unusable, such as the text "5" or 1.5, warns instead.
  EXPECT_EQ(selfcheck::check_clock(snapshot(nullptr)).result, "na");
}

TEST(SelfCheckEnvChecks, NumbersAndFreeSpaceGrades) {
  // 1 << 63 is the smallest value a signed 64-bit integer cannot hold. It must come back unchanged
  // here, although the clock check turns the same number down. 2.0 is stored as a JSON float, not
  // as an integer.
  const json facts = {{"a", {{"n", 5}, {"neg", -1}, {"frac", 2.0}, {"text", "5"}, {"big", std::uint64_t{1} << 63}}},
                      {"top", 7}};
  EXPECT_EQ(selfcheck::json_u64_at(facts, {"a", "n"}), 5u);
  EXPECT_EQ(selfcheck::json_u64_at(facts, {"a", "big"}), std::uint64_t{1} << 63);
  EXPECT_EQ(selfcheck::json_u64_at(facts, {"top"}), 7u);
  // None of these paths leads to an unsigned integer: a negative number, a float even though it is
  // whole, text, a missing key, a step into a number (top.x), a missing parent, and an object
  // where the number should be.
  for (auto keys : {std::vector<std::string>{"a", "neg"},
                    {"a", "frac"},
                    {"a", "text"},
                    {"a", "none"},
                    {"top", "x"},
                    {"b", "n"},
                    {"a"}}) {
    // The keys are passed as a braced list, whose length is fixed when the code is written, so the
    // vector is unpacked by its size. Only one or two keys are handled; a longer path added above
    // would be cut to its first two.
    const auto value =
        keys.size() == 1 ? selfcheck::json_u64_at(facts, {keys[0]}) : selfcheck::json_u64_at(facts, {keys[0], keys[1]});
    EXPECT_EQ(value, std::nullopt) << keys[0] << "." << keys.back();
  }

  struct Case {
    std::uint64_t free, total;
    const char* grade;
  };
  // The pairs fit a floor and a target. Below 2 GiB free the grade is fail, whatever the total.
  // Above it, a tenth of the total is wanted, capped at 10 GiB: 30 GiB asks for 3, and 200 GiB
  // asks for 10, not 20. For 4 GiB a tenth is less than the floor, so exactly 2 GiB passes. A
  // total of 0 gives a target of 0, and the floor alone decides.
  const Case cases[] = {
      {2 * kGiB, 4 * kGiB, "pass"},
      {2 * kGiB - 1, 4 * kGiB, "fail"},
      {5 * kGiB, 200 * kGiB, "warn"},
      {10 * kGiB, 200 * kGiB, "pass"},
      {10 * kGiB - 1, 200 * kGiB, "warn"},
      {3 * kGiB, 30 * kGiB, "pass"},
      {3 * kGiB - 1, 30 * kGiB, "warn"},
      {0, 0, "fail"},
      {2 * kGiB, 0, "pass"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selfcheck::grade_free_space(c.free, c.total), c.grade) << c.free << "/" << c.total;
}

TEST(SelfCheckEnvChecks, StorageProbesTheRecordingsFolder) {
  ts::TempDir dir;
  config::HubConfig config;
  // Neither level exists yet, so the check has to create the parent as well.
  config.lumetra.segments_dir = (dir / "recordings" / "today").string();
  // A size that is not given leaves its key out of the facts, which keeps "unknown" apart from a
  // size of 0.
  auto sizes = [](std::optional<std::uint64_t> free, std::optional<std::uint64_t> total) {
    json storage = json::object();
    if (free) storage["recordings_free_bytes"] = *free;
    if (total) storage["recordings_total_bytes"] = *total;
    return snapshot({{"storage", storage}});
  };
  struct Case {
    const char* name;
    env::EnvSnapshot env;
    SelfCheckItem expected;
  };
  // The detail is the number of free bytes as text, for example 2 * 2^30 = 2147483648. When the
  // total or both sizes are missing, the row warns and has no detail.
  const std::vector<Case> cases = {
      {"floor on a small volume", sizes(2 * kGiB, 4 * kGiB), item("storage", "pass", "lumetra", "2147483648")},
      {"below the floor", sizes(2 * kGiB - 1, 4 * kGiB), item("storage", "fail", "lumetra", "2147483647")},
      {"below the capped target", sizes(5 * kGiB, 200 * kGiB), item("storage", "warn", "lumetra", "5368709120")},
      {"total missing", sizes(5 * kGiB, std::nullopt), item("storage", "warn", "lumetra", std::nullopt)},
      {"no sizes", snapshot(json::object()), item("storage", "warn", "lumetra", std::nullopt)},
  };
  for (const auto& c : cases) {
    // check_storage() gives a coroutine, so it needs run_coro() to drive it to its result. All
    // cases share one folder: the first finds it missing, the later ones find it in place.
    EXPECT_EQ(ts::run_coro(selfcheck::check_storage(config, c.env)), c.expected) << c.name;
  }
  // The folder was created and the probe file is gone again.
  EXPECT_TRUE(fs::is_directory(dir / "recordings" / "today"));
  EXPECT_TRUE(names_in(dir / "recordings" / "today").empty());

  // A folder below a regular file cannot be written, whatever the sizes say (also for root).
  ts::write_file(dir / "plain-file", "x");
  // 50 of 100 GiB would pass on size, so the failure can come only from the folder. The path leads
  // through a regular file, which the system refuses as not a directory; permission bits would not
  // stop root.
  config.lumetra.segments_dir = (dir / "plain-file" / "recordings").string();
  EXPECT_EQ(ts::run_coro(selfcheck::check_storage(config, sizes(50 * kGiB, 100 * kGiB))),
            item("storage", "fail", "lumetra", "not_writable"));
}

TEST(SelfCheckEnvChecks, LocalStateParsesTheStateFiles) {
  ts::TempDir dir;
  ts::ScopedEnv appdata("APPDATA", dir.path().c_str());
  // The name has to match the folder the check uses below APPDATA; otherwise the files written
  // here would not be seen and the failing cases would pass.
  const fs::path folder = dir / "QuilloryHub";
  struct Case {
    const char* name;
    // nullopt means no file at all; an empty string means an empty file, which is a valid TOML
    // document.
    std::optional<std::string> config_toml;
    std::optional<std::string> bindings_toml;
    SelfCheckItem expected;
  };
  // Only the syntax is judged, so unknown tables pass. TOML has to be UTF-8, which makes the lone
  // byte \xe9 an error even inside a comment. With both files bad the detail names config.toml
  // alone.
  const std::vector<Case> cases = {
      {"no files yet", std::nullopt, std::nullopt, item("local_state", "pass", "global", std::nullopt)},
      {"only bindings", std::nullopt, "[[bindings]]\norigin = \"x\"\n",
       item("local_state", "pass", "global", std::nullopt)},
      {"any document parses", "[whatever]\nkey = 1\n", "", item("local_state", "pass", "global", std::nullopt)},
      {"bad bindings", "format_version = 1\n", "[[bindings]\n",
       item("local_state", "fail", "global", "unparsable:bindings.toml")},
      {"config not UTF-8", "# caf\xe9\nx = 1\n", "", item("local_state", "fail", "global", "unparsable:config.toml")},
      {"string not UTF-8", "x = \"\xff\xfe\"\n", std::nullopt,
       item("local_state", "fail", "global", "unparsable:config.toml")},
      {"both bad, the first named", "x = \n", "[[b\n", item("local_state", "fail", "global", "unparsable:config.toml")},
  };
  for (const auto& c : cases) {
    // Each case starts without the folder, so nothing carries over from the one before. In the
    // first case nothing creates it here either: names_in() below would throw if the check had not
    // made it.
    fs::remove_all(folder);
    if (c.config_toml || c.bindings_toml) fs::create_directories(folder);
    if (c.config_toml) ts::write_file(folder / "config.toml", *c.config_toml);
    if (c.bindings_toml) ts::write_file(folder / "bindings.toml", *c.bindings_toml);
    EXPECT_EQ(selfcheck::check_local_state(), c.expected) << c.name;
    // Filled in alphabetical order to match the sorted list from names_in().
    std::vector<std::string> expected_names;
    if (c.bindings_toml) expected_names.push_back("bindings.toml");
    if (c.config_toml) expected_names.push_back("config.toml");
    EXPECT_EQ(names_in(folder), expected_names) << c.name;  // no probe file left behind
  }

  // A state file that cannot be read (a folder in its place).
  fs::remove_all(folder);
  // This makes config.toml itself a directory. It exists, but reading it as a file fails, for root
  // too, and the row must not take that for "no file yet".
  fs::create_directories(folder / "config.toml");
  EXPECT_EQ(selfcheck::check_local_state(), item("local_state", "fail", "global", "unparsable:config.toml"));

  // A configuration folder that cannot be made.
  ts::write_file(dir / "plain-file", "x");
  // APPDATA now names a regular file, so no folder can be made below it. The detail has to tell
  // this apart from a state file that does not parse.
  ts::ScopedEnv below_file("APPDATA", (dir / "plain-file").c_str());
  EXPECT_EQ(selfcheck::check_local_state(), item("local_state", "fail", "global", "dir_not_writable"));
}
