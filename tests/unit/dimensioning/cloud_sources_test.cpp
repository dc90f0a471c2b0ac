// Point-cloud sources and the measure invocations against the fake helper (tests/fakes/sidecar).
#include "core/dimensioning/point_clouds/cloud_sources.hpp"

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sidecar_test_support.hpp"

namespace fs = std::filesystem;
using corvane::Result;
using corvane::config::DimensioningSection;
using corvane::records::dim::SidecarMeasurement;
using corvane::testing::FakeSidecar;
using corvane::testing::TempDir;
using nlohmann::json;
using namespace corvane::dimensioning;
namespace dt = corvane::dimensioning::testing;

namespace {

// The smallest reply these tests use as a measurement; one with ok alone is refused as having the
// wrong shape.
const json kMeasured = {{"ok", true}, {"confidence", 0.9}};

template <class T>
std::string error_of(const Result<T>& r) {
  // A success becomes a fixed text, so comparing with an expected message fails readably instead
  // of reading an error that is not there.
  return r ? std::string("(value)") : r.error().text;
}

// The path goes into the message byte for byte, so a path with an embedded NUL is compared over
// its full length.
std::string bad_path(const std::string& path) {
  return "点云文件不可用（" + path + "）：须为本机已有 .npy 点云文件的绝对路径";
}

std::string bad_scene(const std::string& scene) {
  return "模拟场景名不合法（" + scene + "）：只能用字母、数字和 _ . -，且不能以 - 开头";
}

// ASSERT_EQ needs a void function, and a failure leaves this helper alone: the calling test goes
// on.
void set_source_mtime(const fs::path& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::set<std::string> source_names_in(const fs::path& folder) {
  // A sorted set, because a directory iterator gives its entries in no fixed order.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Gives each test its own temporary folder, fake helper, settings and cloud file. The helper
// methods run a coroutine to its end and hand back its Result, and the tests then read the
// recorded calls to see what the helper was given.
class CloudSources : public ::testing::Test {
 protected:
  CloudSources() {
    fake_.always({{"stdout", {kMeasured}}});
    // Three letters, not a real array: the accepted cases pass with it, so just the path is judged
    // before the helper runs.
    corvane::testing::write_file(cloud_, "npy");
  }

  Result<SidecarMeasurement> single(std::optional<std::string> cloud, std::optional<CaptureSimulation> simulation,
                                    double scale = 1.0) {
    return dt::run_coro(run_single_measure(section_, std::move(cloud), std::move(simulation), scale, options_));
  }
  Result<CaptureResult> capture(std::optional<CaptureSimulation> simulation = std::nullopt) {
    return dt::run_coro(capture_point_cloud(section_, config_folder_, std::move(simulation), options_));
  }
  std::vector<std::string> last_args() {
    const auto calls = fake_.calls();
    // back() on an empty list is undefined, so without a call the comparison gets an empty list
    // and fails normally.
    if (calls.empty()) return {};
    return calls.back()["args"].get<std::vector<std::string>>();
  }

  // Members are initialised in the order they are declared: dir_ has to come before the paths
  // built from it, and fake_ before section_, which takes its folder.
  TempDir dir_;
  FakeSidecar fake_{dir_.path() / "helper"};
  DimensioningSection section_ = dt::station(fake_.folder());
  SidecarOptions options_{.program_folder = dir_.path() / "program"};
  // Left uncreated by the fixture, so a capture has to make it along with the captures folder.
  fs::path config_folder_ = dir_.path() / "config";
  // canonical() resolves links in the temporary path itself; the helper is given the resolved
  // path, and the expected arguments could differ without it.
  fs::path cloud_ = fs::canonical(dir_.path()) / "cloud.npy";
};

// --- cloud paths and scene names ------------------------------------------------------------------

TEST_F(CloudSources, CloudPathsAreCheckedAndResolvedBeforeTheHelperSeesThem) {
  const fs::path base = fs::canonical(dir_.path());
  corvane::testing::write_file(base / "x.ply", "ply");
  fs::create_directories(base / "folder.npy");
  // The ending is judged after links are resolved: link has none but leads to cloud.npy and is
  // accepted, while ply-link.npy leads to x.ply and is refused.
  fs::create_symlink(cloud_, base / "link");
  fs::create_symlink(base / "x.ply", base / "ply-link.npy");
  struct Case {
    std::string path;
    bool accepted;
  };
  // In the NUL row a C call would stop at the NUL byte and find the existing cloud.npy, so the
  // check has to look at the whole string. The explicit length 5 keeps the NUL in the test value.
  const Case cases[] = {
      {"cloud.npy", false},
      {"-h", false},
      {(base / "missing.npy").string(), false},
      {(base / "folder.npy").string(), false},
      {(base / "x.ply").string(), false},
      {(base / "ply-link.npy").string(), false},
      {"", false},
      {cloud_.string() + std::string("\0.npy", 5), false},
      {(base / "link").string(), true},
      {(base / "." / "cloud.npy").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = fake_.calls().size();
    auto r = single(c.path, std::nullopt);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(last_args(), (std::vector<std::string>{"measure", "--cloud", cloud_.string(), "--scale", "1",
                                                       "--threshold", "0.55"}));
    } else {
      EXPECT_EQ(error_of(r), bad_path(c.path));
      EXPECT_EQ(fake_.calls().size(), before) << "the helper ran";
    }
  }
  // Either dual cloud is checked the same way.
  auto dual = dt::run_coro(run_dual_measure(section_, cloud_.string(), "relative.npy", json::object(), options_));
  EXPECT_EQ(error_of(dual), bad_path("relative.npy"));
  // Two accepted rows ran the helper; the dual call added none although its first cloud was good.
  EXPECT_EQ(fake_.calls().size(), 2u);
}

TEST_F(CloudSources, SceneNamesAreCheckedBeforeTheHelperSeesThem) {
  // Besides characters outside the allowed set there are the empty name and -x, which an argument
  // parser could take for an option.
  for (const std::string scene : {"-x", "a b", "场景", "", "a;b", "box/1"}) {
    SCOPED_TRACE(scene);
    EXPECT_EQ(error_of(single(std::nullopt, CaptureSimulation{scene, 1})), bad_scene(scene));
    EXPECT_EQ(error_of(capture(CaptureSimulation{scene, 1})), bad_scene(scene));
  }
  EXPECT_TRUE(fake_.calls().empty());
  ASSERT_TRUE(single(std::nullopt, CaptureSimulation{"box_1.a-B", 1}));
  EXPECT_EQ(last_args()[2], "box_1.a-B");
}

TEST(ConfiguredCloudPath, ExplicitThenSettingThenTheRefusal) {
  const std::string refusal =
      "点云来源未配置：请先在 Hub 量方设置里配置摄像头采集点云路径（dimensioning.capture_cloud_path），再重新测量";
  using Opt = std::optional<std::string>;
  struct Case {
    Opt given, setting;
    std::string expected;  // the path, or the refusal
  };
  // Blank texts count as not given, but a chosen path is not trimmed: " /a.npy " comes back with
  // its spaces.
  const Case cases[] = {
      {" /a.npy ", "/b.npy", " /a.npy "}, {"  ", " /b.npy", " /b.npy"}, {std::nullopt, "/b.npy", "/b.npy"},
      {std::nullopt, "   ", refusal},     {"", std::nullopt, refusal},
  };
  for (const Case& c : cases) {
    auto r = configured_cloud_path(c.given, c.setting);
    EXPECT_EQ(r ? *r : r.error().text, c.expected);
  }
}

// --- single-camera invocation ---------------------------------------------------------------------

TEST_F(CloudSources, OptionNumbersArePlainDecimalsAndSeedsSigned) {
  struct Case {
    double scale;
    double threshold;
    const char* scale_text;
    const char* threshold_text;
  };
  // Default formatting would switch to an exponent for 1e-7 and 1e21; the helper has to get the
  // digits written out.
  for (const Case& c : {Case{1.0, 0.55, "1", "0.55"}, Case{1e-7, 1.0, "0.0000001", "1"},
                        Case{1e21, 0.25, "1000000000000000000000", "0.25"}}) {
    SCOPED_TRACE(c.scale_text);
    section_.confidence_threshold = c.threshold;
    ASSERT_TRUE(single(std::nullopt, CaptureSimulation{"box", -5}, c.scale));
    EXPECT_EQ(last_args(), (std::vector<std::string>{"simulate", "--scene", "box", "--seed", "-5", "--scale",
                                                     c.scale_text, "--threshold", c.threshold_text}));
  }
}

TEST_F(CloudSources, BothSourcesOrNeitherAreRefusedWithoutAHelper) {
  const std::string refusal = "测量来源须二选一：cloud_path（点云文件）或 simulate（模拟场景）";
  EXPECT_EQ(error_of(single(cloud_.string(), CaptureSimulation{"box", 1})), refusal);
  EXPECT_EQ(error_of(single(std::nullopt, std::nullopt)), refusal);
  // The pair is judged before the path itself.
  EXPECT_EQ(error_of(single("relative", CaptureSimulation{"-x", 1})), refusal);
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(CloudSources, PadOffsetInTheHelpersScaleAndReadingsBackInMillimetres) {
  // other_mm has the same value as pad_deviation_mm but is not a pad reading, so it must stay
  // 1.234; the flag and the textual tilt stay too.
  const json diagnostics = {{"pad_deviation_mm", 1.234},
                            {"pad_height_measured_mm", 40.04},
                            {"pad_visible", true},
                            {"other_mm", 1.234},
                            {"pad_tilt_deg", "n/a"}};
  struct Case {
    const char* name;
    std::string mode;
    double pad;
    double scale;
    json diagnostics_in;
    std::optional<std::string> offset;
    json diagnostics_out;
  };
  json huge = diagnostics;
  // Twice 1e308 exceeds the double range, so this reading stays as it came while the other one
  // still becomes 80.1.
  huge["pad_deviation_mm"] = 1e308;
  json huge_out = huge;
  huge_out["pad_height_measured_mm"] = 80.1;
  json halved = diagnostics;
  halved["pad_deviation_mm"] = 0.6;
  halved["pad_height_measured_mm"] = 20.0;
  // The offset is the pad height divided by the scale, 80 / 0.5 = 160. The readings are multiplied
  // by the scale and rounded to one decimal: 1.234 * 0.5 = 0.617 gives 0.6, and 40.04 * 2 = 80.08
  // gives 80.1. At scale 1 nothing is rounded. Without an offset the readings stay as they are,
  // even at scale 0.5. Scale 0 cannot be divided by, so no offset is sent.
  const Case cases[] = {
      {"pad 80, scale 0.5", "pad", 80, 0.5, diagnostics, "160", halved},
      {"scale 1 leaves the readings", "pad", 80, 1.0, diagnostics, "80", diagnostics},
      {"pad 4 is no pad", "pad", 4, 0.5, diagnostics, std::nullopt, diagnostics},
      {"plane mode", "plane", 80, 0.5, diagnostics, std::nullopt, diagnostics},
      {"scale 0 gives no offset", "pad", 80, 0.0, diagnostics, std::nullopt, diagnostics},
      {"a reading that overflows stays", "pad", 80, 2.0, huge, "40", huge_out},
      {"diagnostics that are no object", "pad", 80, 0.5, json::array({1.234}), "160", json::array({1.234})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    section_.support.mode = c.mode;
    section_.support.pad_height_mm = c.pad;
    json reply = kMeasured;
    reply["diagnostics"] = c.diagnostics_in;
    fake_.always({{"stdout", {reply}}});
    auto r = single(cloud_.string(), std::nullopt, c.scale);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->diagnostics, c.diagnostics_out);
    std::vector<std::string> expected = {
        "measure", "--cloud", cloud_.string(), "--scale", option_number_text(c.scale), "--threshold", "0.55"};
    if (c.offset) {
      expected.push_back("--support-offset-mm");
      expected.push_back(*c.offset);
    }
    EXPECT_EQ(last_args(), expected);
  }
}

TEST_F(CloudSources, ReplyThatIsNoMeasurementIsTheShapeError) {
  fake_.always({{"stdout", {json{{"ok", true}}}}});
  auto r = single(cloud_.string(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("量方结果形状不符：")) << r.error().text;
}

// --- dual-camera invocation -----------------------------------------------------------------------

TEST_F(CloudSources, DualMeasureTakesTheStoredAlignmentAsCompactJson) {
  const fs::path cloud_b = fs::canonical(dir_.path()) / "b.npy";
  corvane::testing::write_file(cloud_b, "npy");
  auto& d = section_.dual_alignment;
  d.rotation_ba = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  d.translation_ba = std::array<double, 3>{0.5, -0.25, 0};
  d.rotation_station = std::array<double, 9>{0, -1, 0, 1, 0, 0, 0, 0, 1};
  d.translation_station = std::array<double, 3>{0, 0, 1.5};
  // Different scales for A and B reveal a swap. The pad offset is sent as the plain 80 here, not
  // divided by either scale.
  section_.calibration.scale = 0.5;
  section_.calibration_b.scale = 2;
  section_.support.mode = "pad";
  section_.support.pad_height_mm = 80;
  const json extrinsics = {{"rotation_ba", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                           {"translation_ba", {0.5, -0.25, 0}},
                           {"rotation_station", {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
                           {"translation_station", {0, 0, 1.5}}};

  // The run without a region comes first because roi_half_m is set on the shared section and not
  // cleared again.
  for (const bool roi : {false, true}) {
    SCOPED_TRACE(roi ? "with roi" : "without roi");
    if (roi) section_.roi_half_m = std::array<double, 2>{0.3, -0.2};
    auto r = dt::run_coro(run_dual_measure_with_alignment(section_, cloud_.string(), cloud_b.string(), options_));
    ASSERT_TRUE(r) << r.error().text;
    const auto args = last_args();
    // Thirteen fixed arguments plus two for the pad offset make 15, and the region adds four.
    // ASSERT stops here before args[6] could be read out of range.
    ASSERT_EQ(args.size(), roi ? 19u : 15u);
    const json sent = json::parse(args[6]);
    EXPECT_EQ(sent, extrinsics);
    EXPECT_EQ(args[6], sent.dump()) << "not compact";
    std::vector<std::string> expected = {
        "measure-dual", "--cloud-a", cloud_.string(), "--cloud-b", cloud_b.string(), "--extrinsics", args[6],
        "--scale-a",    "0.5",       "--scale-b",     "2",         "--threshold",    "0.55"};
    if (roi) expected.insert(expected.end(), {"--roi-x", "0.3", "--roi-y", "-0.2"});
    expected.insert(expected.end(), {"--support-offset-mm", "80"});
    EXPECT_EQ(args, expected);
  }

  // Only the rotations stored: refused before any run.
  const std::size_t before = fake_.calls().size();
  d.translation_ba.reset();
  d.translation_station.reset();
  auto refused = dt::run_coro(run_dual_measure_with_alignment(section_, cloud_.string(), cloud_b.string(), options_));
  EXPECT_EQ(error_of(refused), "双机对位未完成：请先完成标定向导的「双机对位」步再测");
  EXPECT_EQ(fake_.calls().size(), before);
}

// --- live capture ---------------------------------------------------------------------------------

TEST_F(CloudSources, CaptureRefusalsRunNoHelper) {
  // A regular file where a folder is needed makes creating the captures folder fail with Not a
  // directory.
  const std::string file_as_config = (dir_.path() / "not-a-folder").string();
  corvane::testing::write_file(file_as_config, "");
  struct Case {
    const char* name;
    std::function<void(DimensioningSection&, fs::path&)> change;
    std::string expected;
    bool prefix = false;
  };
  const Case cases[] = {
      {"disabled", [](DimensioningSection& s, fs::path&) { s.enabled = false; },
       "量方工位未启用（dimensioning.enabled=false），请先在工位设置里启用"},
      {"bad configuration", [](DimensioningSection& s, fs::path&) { s.confidence_threshold = 2; }, "量方配置有误：",
       true},
      {"config folder is a file", [&](DimensioningSection&, fs::path& f) { f = file_as_config; },
       "采集目录创建失败（" + file_as_config + "/dimensioning-captures）：Not a directory"},
      {"dual_diag", [](DimensioningSection& s, fs::path&) { s.camera_mode = "dual_diag"; },
       "双机工位暂不支持真机一键采集：请用 dimensioning.measure_dual 传入两路点云（双路真机同步采集待第二台摄像头到货另行排）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies, so what one row breaks does not reach the next.
    DimensioningSection section = section_;
    fs::path folder = config_folder_;
    c.change(section, folder);
    auto r = dt::run_coro(capture_point_cloud(section, folder, std::nullopt, options_));
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().text.starts_with(c.expected)) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.expected);
    }
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(CloudSources, CaptureWritesANewFileInThePrivateCapturesFolder) {
  const fs::path captures = config_folder_ / "dimensioning-captures";
  const std::regex name(R"(cap-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.npy)");
  const json points = json::array({{0, 0, 0}, {1, 1, 1}});

  // Two replies used in order, the first for the simulated capture and the second for the live
  // one. The second gives simulated as the text "yes", which must not count as true.
  fake_.script({{"capture",
                 {{{"capture_file", points}, {"stdout", {json{{"ok", true}, {"simulated", true}}}}},
                  {{"capture_file", points}, {"stdout", {json{{"ok", true}, {"simulated", "yes"}}}}}}}});
  auto simulated = capture(CaptureSimulation{"box_1", 7});
  ASSERT_TRUE(simulated) << simulated.error().text;
  EXPECT_TRUE(simulated->simulated);
  EXPECT_EQ(fs::path(simulated->path).parent_path(), captures);
  EXPECT_TRUE(std::regex_match(fs::path(simulated->path).filename().string(), name)) << simulated->path;
  EXPECT_TRUE(fs::is_regular_file(simulated->path));
  EXPECT_EQ(last_args(), (std::vector<std::string>{"capture", "--source", "synthetic", "--scene", "box_1", "--seed",
                                                   "7", "--out", simulated->path}));
  struct stat st{};
  ASSERT_EQ(::stat(captures.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which allow the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  section_.capture_serial = "SN 1";
  auto live = capture();
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_FALSE(live->simulated);
  EXPECT_NE(live->path, simulated->path);
  EXPECT_EQ(last_args(),
            (std::vector<std::string>{"capture", "--source", "orbbec", "--serial", "SN 1", "--out", live->path}));
}

TEST_F(CloudSources, CaptureRepliesWithoutAFileOrWithoutOkFail) {
  const fs::path captures = config_folder_ / "dimensioning-captures";
  fs::create_directories(captures);
  // More clouds than the 16 that remain in the pruning test after a successful capture, so pruning
  // after a failure would show.
  for (int i = 0; i < 17; ++i) corvane::testing::write_file(captures / ("old-" + std::to_string(i) + ".npy"), "");
  struct Case {
    json step;
    std::string expected;
  };
  // The successful row is last because a success prunes the folder and would disturb the count the
  // failing rows check. In the second row ok is a text, so the capture fails even though the
  // helper is told to write a file.
  const Case cases[] = {
      {{{"stdout", {json{{"ok", true}}}}}, "采集未产出点云文件：请检查摄像头连接后重试"},
      {{{"stdout", {json{{"ok", "yes"}}}}, {"capture_file", json::array()}}, "采集失败：未知采集错误"},
      {{{"stdout", {json{{"ok", false}, {"error", "相机离线"}}}}}, "采集失败：相机离线"},
      {{{"stdout", {json{{"ok", true}}}}, {"capture_file", "garbage"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.dump());
    fake_.always(c.step);
    auto r = capture();
    if (c.expected.empty()) {
      // A file is enough: what it holds is the helper's business.
      ASSERT_TRUE(r) << r.error().text;
    } else {
      EXPECT_EQ(error_of(r), c.expected);
      std::size_t npy = 0;
      for (const auto& entry : fs::directory_iterator(captures)) npy += entry.path().extension() == ".npy";
      // At least 17, not exactly, because a failed run can leave its own file behind.
      EXPECT_GE(npy, 17u) << "a failed capture pruned the folder";
    }
  }
}

TEST_F(CloudSources, SeventeenthCaptureRemovesTheOldestCloudOnly) {
  const fs::path captures = config_folder_ / "dimensioning-captures";
  fs::create_directories(captures);
  ::chmod(captures.c_str(), 0755);
  // Far enough in the past that the new capture is newer than the prepared files, which are one
  // second apart with number 0 the oldest.
  const std::time_t base = std::time(nullptr) - 100'000;
  for (int i = 0; i < 16; ++i) {
    const fs::path file = captures / ("cap-old-" + std::to_string(i) + ".npy");
    corvane::testing::write_file(file, "");
    set_source_mtime(file, base + i);
  }
  for (const char* other : {"notes.txt", "scan.ply"}) {
    corvane::testing::write_file(captures / other, "");
    // Older than the clouds, so pruning by age without looking at the ending would take these
    // first.
    set_source_mtime(captures / other, base - 10);
  }
  fake_.always({{"capture_file", json::array({{0, 0, 0}})}, {"stdout", {json{{"ok", true}}}}});
  auto r = capture();
  ASSERT_TRUE(r) << r.error().text;

  std::set<std::string> expected = {"notes.txt", "scan.ply", fs::path(r->path).filename().string()};
  // Starts at 1: number 0 is gone, and 15 old clouds plus the new one make 16.
  for (int i = 1; i < 16; ++i) expected.insert("cap-old-" + std::to_string(i) + ".npy");
  EXPECT_EQ(source_names_in(captures), expected);
  struct stat st{};
  // The folder existed with mode 0755, so the capture has to tighten it and not just create it
  // privately.
  ASSERT_EQ(::stat(captures.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder was not narrowed";
}

}  // namespace
