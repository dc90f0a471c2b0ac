// The download package builder against a scripted ffmpeg (argument vector, exit codes, product
// sizes, cancellation), Debian's ffmpeg over lavfi segments (trim and burnt-in trace line) and the
// fake cloud's hub API routes for the evidence archive.
#include "core/lumetra/packages/package_builder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_writer.hpp"
#include "core/lumetra/packages/package_ffmpeg.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/task_handle.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kTranscodeFailed = "组包失败：录像转码（含水印烧录）没有成功，已取消发送，请稍后重试。";
constexpr const char* kBadProduct = "组包失败：转码产物异常，已取消发送，请稍后重试。";

// Work files of one session in `dir`.
fs::path work_file(const fs::path& dir, const std::string& session, const std::string& suffix) {
  return dir / ("lm-b3-" + session + "." + suffix);
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PackageBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_); }

  PackageBuildOptions options() {
    PackageBuildOptions o;
    o.work_dir = [this]() -> Result<fs::path> {
      ++work_dir_calls_;
      return work_;
    };
    o.clock = &clock_;  // font_candidates left empty: drawtext's default font
    return o;
  }

  PackageJob job(std::string session = "s1") const {
    PackageJob j;
    j.ffmpeg_path = ffmpeg_.path();
    for (int i = 0; i < 3; ++i) {
      SegmentFile s;
      s.name = "seg-2025030" + std::to_string(i + 1) + "T080000.mp4";
      s.path = dir_ / s.name;
      s.size = 100;
      s.start = *parse_rfc3339("2025-03-02T08:00:0" + std::to_string(2 * i) + "Z");
      j.segments.push_back(s);
    }
    j.watermark_text = "单号 SO-1";
    j.session_id = std::move(session);
    j.download_kind = "window";
    j.window_id = "w1";
    j.shipment_no = "SO-1";
    j.hub_id = "hub-1";
    j.video_name = "lumetra-SO-1-20250302-160000.mp4";
    j.axis_start = 12.5;
    j.axis_dur = 30;
    j.range_start_at = *parse_rfc3339("2025-03-02T07:59:50Z");
    j.range_end_at = *parse_rfc3339("2025-03-02T08:00:40Z");
    return j;
  }

  Result<fs::path> build(PackageJob j) { return runtime_.block_on(build_download_package(std::move(j), options())); }

  testing::TempDir dir_;
  fs::path work_ = dir_ / "work";
  testing::FakeFfmpeg ffmpeg_{dir_ / "bin" / "ffmpeg"};
  TestClock clock_{*parse_rfc3339("2025-03-02T08:05:00.5Z")};
  int work_dir_calls_ = 0;
  runtime::TaskRuntime runtime_{2};
};

TEST_F(PackageBuilderTest, RunsFfmpegWithTheTrimPlanAndCleansUp) {
  ffmpeg_.set_product_bytes(1024);
  const auto built = build(job());
  ASSERT_TRUE(built) << built.error().text;
  const fs::path mp4 = work_file(work_, "s1", "mp4");
  EXPECT_EQ(*built, mp4);
  EXPECT_EQ(fs::file_size(mp4), 1024u);
  EXPECT_EQ(folder_names(work_), std::vector<std::string>{"lm-b3-s1.mp4"});

  const fs::path list = work_file(work_, "s1", "list.txt");
  const fs::path brand = work_file(work_, "s1", "brand.png");
  const std::vector<std::string> expected = {"-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-f",
                                             "concat",
                                             "-safe",
                                             "0",
                                             "-i",
                                             list.string(),
                                             "-loop",
                                             "1",
                                             "-i",
                                             brand.string(),
                                             "-ss",
                                             "12.500",
                                             "-t",
                                             "30.000",
                                             "-filter_complex",
                                             evidence_filter_graph(std::nullopt, work_file(work_, "s1", "wm.txt")),
                                             "-map",
                                             "[vout]",
                                             "-map",
                                             "0:a?",
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-crf",
                                             "23",
                                             "-c:a",
                                             "aac",
                                             "-movflags",
                                             "+faststart",
                                             "-y",
                                             mp4.string()};
  EXPECT_EQ(ffmpeg_.last_args(), expected);
}

TEST_F(PackageBuilderTest, InputFilesAreFreshPrivateAndListAbsolutePaths) {
  // A leftover of an earlier run (a crash leaves its inputs behind); a link planted in their place must
  // not be written through.
  const fs::path outside = dir_ / "outside.txt";
  testing::write_file(outside, "keep");
  fs::create_symlink(outside, work_file(work_, "s1", "list.txt"));
  testing::write_file(work_file(work_, "s1", "brand.png"), "old brand");
  // Stands in for ffmpeg: keeps a copy of the list and the modes of the list and the brand picture.
  const fs::path peek = dir_ / "bin" / "peek";
  testing::write_file(peek,
                      "#!/bin/sh\n"
                      "cp \"$9\" \"$0.list\"; cmp -s \"${13}\" \"$0.png\" && echo same > \"$0.brand\"\n"
                      "stat -c %a \"$9\" \"${13}\" > \"$0.modes\"\n"
                      "for a in \"$@\"; do last=\"$a\"; done; head -c 1024 /dev/zero > \"$last\"\n");
  fs::permissions(peek, fs::perms::owner_all);
  testing::write_file(peek.string() + ".png", std::string(package_brand_image()));
  ffmpeg_.set_exec_on("-filter_complex", peek);

  auto j = job();
  j.segments[1].path = fs::relative(j.segments[1].path, fs::current_path());
  j.segments[2].path = dir_ / "it's.mp4";
  ASSERT_TRUE(build(j));
  EXPECT_EQ(testing::read_file(outside), "keep");
  EXPECT_EQ(testing::read_file(peek.string() + ".modes"), "600\n600\n");
  EXPECT_EQ(testing::read_file(peek.string() + ".brand"), "same\n");
  const std::string d = dir_.path().string();
  EXPECT_EQ(testing::read_file(peek.string() + ".list"), "file '" + d + "/seg-20250301T080000.mp4'\nfile '" +
                                                             fs::absolute(j.segments[1].path).string() + "'\nfile '" +
                                                             d + "/it'\\''s.mp4'\n");
  EXPECT_EQ(folder_names(work_), std::vector<std::string>{"lm-b3-s1.mp4"});
}

TEST_F(PackageBuilderTest, FontCandidateGoesIntoBothTexts) {
  ffmpeg_.set_product_bytes(2048);
  testing::write_file(dir_ / "cjk.ttc", "font");
  auto o = options();
  o.font_candidates = {dir_ / "missing.ttc", dir_ / "cjk.ttc"};
  ASSERT_TRUE(runtime_.block_on(build_download_package(job(), o)));
  const auto args = ffmpeg_.last_args();
  ASSERT_EQ(args.size(), 35u);
  EXPECT_EQ(args[18], evidence_filter_graph(dir_ / "cjk.ttc", work_file(work_, "s1", "wm.txt")));
}

TEST_F(PackageBuilderTest, FailedTranscodeLogsTheTailAndDropsTheProduct) {
  auto log = testing::LogCapture::of_target("corvane_core::lumetra");
  ffmpeg_.set_exit_code(1);
  ffmpeg_.set_product_bytes(4096);
  ffmpeg_.set_output("", "[concat @ 0x1] Impossible to open 'seg-1.mp4'\nlist.txt: No such file or directory\n");
  const auto built = build(job());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, kTranscodeFailed);
  EXPECT_EQ(folder_names(work_), std::vector<std::string>{});
  EXPECT_EQ(
      testing::logged(log, "WARN"),
      std::vector<std::string>{
          "lumetra: 组包转码失败（exit code: 1）：[concat @ 0x1] Impossible to open 'seg-1.mp4'\\nlist.txt: No such file or directory"});
}

TEST_F(PackageBuilderTest, ProductBelow1024BytesFails) {
  // The tail is cut to its last 400 characters (not bytes) and its URL credentials are masked.
  const std::string long_line = "开" + std::string(396, 'x') + "末";  // 398 characters
  ffmpeg_.set_output("", "rtsp://admin:s3cr3t@cam/live refused\n" + long_line + "\n");
  const struct {
    std::size_t size;
    bool ok;
  } cases[] = {{0, false}, {1023, false}, {1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto log = testing::LogCapture::of_target("corvane_core::lumetra");
    ffmpeg_.set_product_bytes(c.size);
    const auto built = build(job());
    const fs::path mp4 = work_file(work_, "s1", "mp4");
    if (c.ok) {
      ASSERT_TRUE(built) << built.error().text;
      EXPECT_TRUE(testing::logged(log, "WARN").empty());
      fs::remove(mp4);
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text, kBadProduct);
    EXPECT_FALSE(fs::exists(mp4));
    const auto warnings = testing::logged(log, "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(
        warnings[0],
        // The log writes the tail's line break as an escape: one line per entry.
        fmt::format("lumetra: 组包转码产物异常：size={} axis_start=12.500 axis_dur=30.000 files=3 stderr尾：d\\n{}",
                    c.size, long_line));
    EXPECT_THAT(warnings[0], ::testing::Not(HasSubstr("s3cr3t")));
  }
  // The unmasked URL fits in the tail when the long line is short.
  ffmpeg_.set_output("", "rtsp://admin:s3cr3t@cam/live refused\n");
  ffmpeg_.set_product_bytes(10);
  auto log = testing::LogCapture::of_target("corvane_core::lumetra");
  ASSERT_FALSE(build(job()));
  EXPECT_THAT(testing::logged(log, "WARN"), ::testing::ElementsAre(HasSubstr("stderr尾：rtsp://***@cam/live refused")));
}

TEST_F(PackageBuilderTest, PreparationFailuresStartNothing) {
  const fs::path blocker = dir_ / "plain-file";
  testing::write_file(blocker, "x");
  auto o = options();
  o.work_dir = [&]() -> Result<fs::path> { return blocker / "work"; };
  const auto blocked = runtime_.block_on(build_download_package(job(), o));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "组包准备失败：Not a directory");

  auto no_dir = options();
  no_dir.work_dir = []() -> Result<fs::path> { return fail("mkdtemp: Permission denied"); };
  const auto refused = runtime_.block_on(build_download_package(job(), no_dir));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "组包准备失败：mkdtemp: Permission denied");

  for (const std::string& session :
       std::vector<std::string>{"a\\b", "a/b", ".", "..", "", "a\nb", "a\x7f", std::string(129, 's')}) {
    SCOPED_TRACE(session);
    const auto built = build(job(session));
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().text, ::testing::StartsWith("组包准备失败："));
  }
  EXPECT_EQ(work_dir_calls_, 0);
  EXPECT_EQ(folder_names(work_), std::vector<std::string>{});
  EXPECT_EQ(ffmpeg_.runs(), 0);
  EXPECT_TRUE(usable_package_session_id(std::string(128, 's')));
  EXPECT_TRUE(usable_package_session_id("...x"));
}

TEST_F(PackageBuilderTest, FfmpegThatCannotStart) {
  auto j = job();
  j.ffmpeg_path = dir_ / "bin" / "no-ffmpeg";
  const auto built = build(j);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text,
            "组包转码启动失败：cannot start " + j.ffmpeg_path.string() + ": No such file or directory");
  EXPECT_EQ(folder_names(work_), std::vector<std::string>{});
}

TEST_F(PackageBuilderTest, CancellingKillsFfmpegAndItsChildren) {
  ffmpeg_.set_hanging(true);
  auto task = [this]() -> boost::asio::awaitable<void> { (void)co_await build_download_package(job(), options()); };
  const auto handle = runtime::TaskHandle::spawn(runtime_.executor(), task());
  ASSERT_TRUE(testing::eventually([&] { return ffmpeg_.grandchild_pid().has_value(); }));
  const pid_t pid = *ffmpeg_.pid();
  const pid_t grandchild = *ffmpeg_.grandchild_pid();
  handle.abort();
  EXPECT_TRUE(runtime_.block_on(handle.wait_ended(std::chrono::seconds(60))));
  // Ours is reaped; the grandchild is gone or waits for its new parent to reap it.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(grandchild); }));
  // Its inputs go with it (the session removes the product).
  for (const char* suffix : {"list.txt", "wm.txt", "brand.png"}) {
    EXPECT_FALSE(fs::exists(work_file(work_, "s1", suffix))) << suffix;
  }
}

// Debian's ffmpeg behind the scripted one (which records the argument vector), over three 2 s
// segments named like the recorder's.
class PackageBuilderRealFfmpegTest : public PackageBuilderTest {
 protected:
  void SetUp() override {
    PackageBuilderTest::SetUp();
    // ffmpeg's standard error goes to a file beside the wrapper, for the test to read.
    const fs::path wrapper = dir_ / "bin" / "ffmpeg-stderr-to-file";
    testing::write_file(wrapper, "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\" 2>>\"$0.err\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    stderr_file_ = wrapper.string() + ".err";
    ffmpeg_.set_exec_on("-filter_complex", wrapper);
    for (int i = 0; i < 3; ++i) {
      const fs::path seg = dir_ / ("seg-2025030" + std::to_string(i + 1) + "T080000.mp4");
      testing::make_media({"-hide_banner",
                           "-loglevel",
                           "error",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc2=size=320x240:rate=25:duration=2",
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=frequency=440:duration=2",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-c:a",
                           "aac",
                           "-shortest",
                           "-y",
                           seg.string()});
    }
  }

  // Segment paths relative to the working folder: ffmpeg would read them against the list's folder.
  PackageJob real_job(std::string session, std::string watermark) const {
    PackageJob j = job(std::move(session));
    for (SegmentFile& s : j.segments) s.path = fs::relative(s.path, fs::current_path());
    j.watermark_text = std::move(watermark);
    j.axis_start = 1.5;
    j.axis_dur = 3;
    return j;
  }

  // The top right corner of the frame at 0.5 s as raw RGB.
  std::string top_right(const fs::path& video) const {
    const fs::path raw = dir_ / (video.stem().string() + ".rgb");
    testing::make_media({"-hide_banner", "-loglevel", "error", "-ss", "0.5", "-i", video.string(), "-frames:v", "1",
                         "-vf", "crop=iw/2:60:iw/2:0", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", raw.string()});
    return testing::read_file(raw);
  }

  std::string stderr_file_;
};

TEST_F(PackageBuilderRealFfmpegTest, RendersTheRangeWithTheTraceLineDrawn) {
  const auto marked = build(real_job("marked", "满100% %{pts} \\"));
  ASSERT_TRUE(marked) << marked.error().text;
  const auto args = ffmpeg_.last_args();
  ASSERT_EQ(args.size(), 35u);
  EXPECT_EQ(args[14], "1.500");
  EXPECT_EQ(args[16], "3.000");
  const std::string duration = testing::ffprobe({"-show_entries", "format=duration", "-of", "csv=p=0"}, *marked);
  ASSERT_FALSE(duration.empty());
  EXPECT_NEAR(std::stod(duration), 3.0, 0.15);
  EXPECT_EQ(folder_names(work_), std::vector<std::string>{"lm-b3-marked.mp4"});
  const std::string errors = testing::read_file(stderr_file_);
  EXPECT_THAT(errors, ::testing::Not(HasSubstr("Stray %")));

  const auto plain = build(real_job("plain", ""));
  ASSERT_TRUE(plain) << plain.error().text;
  const std::string marked_corner = top_right(*marked);
  const std::string plain_corner = top_right(*plain);
  ASSERT_EQ(marked_corner.size(), std::size_t{160} * 60 * 3);
  ASSERT_EQ(plain_corner.size(), marked_corner.size());
  EXPECT_NE(marked_corner, plain_corner);
}

// The evidence kind against the fake cloud's hub API and signed image routes.
class PackageEvidenceTest : public PackageBuilderTest {
 protected:
  void SetUp() override {
    PackageBuilderTest::SetUp();
    ffmpeg_.set_product_bytes(2048);
  }

  PackageJob evidence_job() const {
    PackageJob j = job();
    j.download_kind = "evidence";
    j.target.api_base = cloud_.base_url();
    j.target.bearer = cloud_.anon_key();
    j.target.hub_id = "hub-1";
    j.target.pool = std::make_shared<net::HttpPool>();
    return j;
  }
  std::string url(const std::string& name) const { return cloud_.base_url() + "/signed/" + name + "?token=t"; }
  json item(const std::string& id, const std::string& key, const std::string& name) const {
    return {{"keyframeId", id}, {"objectKey", key}, {"downloadUrl", url(name)}, {"expiresAt", "2025-03-02T09:00:00Z"}};
  }
  void route(std::string method, std::string path, json responses) const {
    cloud_.add_route({{"method", std::move(method)}, {"path", std::move(path)}, {"responses", std::move(responses)}});
  }
  void sign_replies(json replies) const {
    route("POST", "/api/wms/lumetra/keyframes/sign-download", std::move(replies));
  }
  static json items_reply(const std::vector<json>& items) { return {{"json", {{"ok", true}, {"items", json(items)}}}}; }
  void image(const std::string& name, const std::string& bytes) const {
    route("GET", "/signed/" + name, json::array({{{"base64", base64_encode(bytes)}}}));
  }
  json requests(const std::string& path) const { return cloud_.log({{"kind", "http"}, {"path", path}}); }

  // Python's reading of the archive: names in order, bytes of each (base64), the parsed timeline
  // and whether its text is exactly the compact sorted form.
  json read_package(const fs::path& zip) const {
    static constexpr const char* kRead = R"(
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    text = z.read("timeline.json").decode()
    timeline = json.loads(text)
    print(json.dumps({"names": z.namelist(),
                      "data": {n: base64.b64encode(z.read(n)).decode() for n in z.namelist()},
                      "timeline": timeline,
                      "compact_sorted": text == json.dumps(timeline, sort_keys=True, separators=(",", ":"),
                                                           ensure_ascii=False)}))
)";
    platform::Command command;
    command.program = testing::kPython;
    command.args = {"-c", kRead, zip.string()};
    auto ran = platform::run(command, std::chrono::seconds(60));
    if (!ran || !ran->success()) {
      ADD_FAILURE() << "cannot read " << zip << ": " << (ran ? ran->std_err : ran.error().text);
      return json::object();
    }
    return json::parse(ran->std_out);
  }

  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::FakeCloud cloud_;
};

TEST_F(PackageEvidenceTest, PartialSnapshotsAndSharedFileNames) {
  auto log = testing::LogCapture::of_target("corvane_core::lumetra");
  sign_replies(json::array({items_reply({item("kf-a", "org/w1/cam1/kf.jpg", "a.jpg"), item("kf-b", "org/w1/", "b.jpg"),
                                         item("kf-c", "org/w1/cam2/kf.jpg", "c.jpg")})}));
  image("a.jpg", "\xFF\xD8 picture a");
  image("b.jpg", "\xFF\xD8 picture b");
  image("c.jpg", "\xFF\xD8 picture c");

  auto j = evidence_job();
  j.window_opened_at = *parse_rfc3339("2025-03-02T08:00:00Z");
  const auto built = build(j);
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_EQ(*built, work_ / "lm-b3-s1.zip");
  EXPECT_EQ(folder_names(work_), std::vector<std::string>{"lm-b3-s1.zip"});
  EXPECT_EQ(requests("/signed/b.jpg").size(), 0u);
  EXPECT_EQ(requests("/signed/a.jpg").size(), 1u);
  EXPECT_TRUE(testing::logged(log, "WARN").empty());

  const json package = read_package(*built);
  EXPECT_EQ(package["names"], json::array({"lumetra-SO-1-20250302-160000.mp4", "snapshots/kf.jpg",
                                           "snapshots/kf-c-kf.jpg", "timeline.json"}));
  EXPECT_EQ(package["data"]["lumetra-SO-1-20250302-160000.mp4"], base64_encode(std::string(2048, '\0')));
  EXPECT_EQ(package["data"]["snapshots/kf.jpg"], base64_encode("\xFF\xD8 picture a"));
  EXPECT_EQ(package["data"]["snapshots/kf-c-kf.jpg"], base64_encode("\xFF\xD8 picture c"));
  EXPECT_EQ(package["compact_sorted"], true);
  const json expected = json::parse(fmt::format(R"({{
    "events": [], "event_id": null, "generated_at": "2025-03-02T08:05:00.500+00:00", "hub_id": "hub-1",
    "range_end_at": "2025-03-02T08:00:40+00:00", "range_start_at": "2025-03-02T07:59:50+00:00",
    "segments": [
      {{"bytes": 100, "file_name": "seg-20250301T080000.mp4", "start_at": "2025-03-02T08:00:00+00:00"}},
      {{"bytes": 100, "file_name": "seg-20250302T080000.mp4", "start_at": "2025-03-02T08:00:02+00:00"}},
      {{"bytes": 100, "file_name": "seg-20250303T080000.mp4", "start_at": "2025-03-02T08:00:04+00:00"}}],
    "session_id": "s1", "shipment_no": "SO-1",
    "snapshots": [
      {{"bytes": 12, "entry_name": "snapshots/kf.jpg", "keyframe_id": "kf-a", "object_key": "org/w1/cam1/kf.jpg",
        "source": "cloud_sign_download"}},
      {{"bytes": 12, "entry_name": "snapshots/kf-c-kf.jpg", "keyframe_id": "kf-c",
        "object_key": "org/w1/cam2/kf.jpg", "source": "cloud_sign_download"}}],
    "snapshots_missing": true, "snapshots_missing_keyframe_ids": ["kf-b"],
    "snapshots_note": "事件快照图部分缺失：应有 3 张、已含 2 张、缺失 1 张。",
    "watermark": {{"brand": "{}", "generated_at": "2025-03-02T08:05:00.500+00:00", "session_id": "s1",
                  "text": "单号 SO-1"}},
    "window_closed_at": null, "window_opened_at": "2025-03-02T08:00:00+00:00", "window_id": "w1"}})",
                                                package_brand_text()));
  EXPECT_EQ(package["timeline"], expected);
  const json signing = requests("/api/wms/lumetra/keyframes/sign-download");
  ASSERT_EQ(signing.size(), 1u);
  EXPECT_EQ(signing[0]["body"], R"({"windowId":"w1"})");
}

// Shipment numbers and keyframe ids come from the cloud; neither may lead an entry out of the folder
// the package is unpacked into, nor out of "snapshots/".
TEST_F(PackageEvidenceTest, CloudTextsNeverMakeEntryPaths) {
  sign_replies(
      json::array({items_reply({item("kf-a", "o/kf.jpg", "a.jpg"), item("../../kf\\b\n", "p/kf.jpg", "b.jpg")})}));
  image("a.jpg", "\xFF\xD8 picture a");
  image("b.jpg", "\xFF\xD8 picture b");
  auto j = evidence_job();
  j.shipment_no = "x/../../../etc\\cron.d";
  j.video_name = "lumetra-x/../../../etc\\cron.d-20250302-160000.mp4";
  const auto built = build(j);
  ASSERT_TRUE(built) << built.error().text;
  const json package = read_package(*built);
  EXPECT_EQ(package["names"], json::array({"lumetra-x_.._.._.._etc_cron.d-20250302-160000.mp4", "snapshots/kf.jpg",
                                           "snapshots/.._.._kf_b_-kf.jpg", "timeline.json"}));
  EXPECT_EQ(package["data"]["snapshots/.._.._kf_b_-kf.jpg"], base64_encode("\xFF\xD8 picture b"));
  // The timeline names the entry as archived and keeps the cloud's texts as they came.
  EXPECT_EQ(package["timeline"]["snapshots"][1]["entry_name"], "snapshots/.._.._kf_b_-kf.jpg");
  EXPECT_EQ(package["timeline"]["snapshots"][1]["keyframe_id"], "../../kf\\b\n");
  EXPECT_EQ(package["timeline"]["shipment_no"], "x/../../../etc\\cron.d");
}

TEST_F(PackageEvidenceTest, EmptyOrFailedDownloadsAreMissing) {
  auto log = testing::LogCapture::of_target("corvane_core::lumetra");
  sign_replies(
      json::array({items_reply({item("kf-a", "o/kf-a.jpg", "empty.jpg"), item("kf-b", "o/kf-b.jpg", "gone.jpg")})}));
  image("empty.jpg", "");
  route("GET", "/signed/gone.jpg", json::array({{{"status", 404}, {"text", "missing"}}}));
  const auto built = build(evidence_job());
  ASSERT_TRUE(built) << built.error().text;
  const json timeline = read_package(*built)["timeline"];
  EXPECT_EQ(timeline["snapshots"], json::array());
  EXPECT_EQ(timeline["snapshots_missing_keyframe_ids"], json::array({"kf-a", "kf-b"}));
  EXPECT_EQ(timeline["snapshots_note"], "事件快照图共 2 张全部拉取失败，证据包未含快照图。");
  // Only the failed download is logged; a 404 is not signed again.
  EXPECT_EQ(
      testing::logged(log, "WARN"),
      std::vector<std::string>{"lumetra: 证据包快照图拉取失败（kf kf-b，按缺图组包）：快照图拉取被拒（HTTP 404）"});
  EXPECT_EQ(requests("/api/wms/lumetra/keyframes/sign-download").size(), 1u);
}

TEST_F(PackageEvidenceTest, RefusedDownloadIsSignedOnceMore) {
  const std::string picture = "\xFF\xD8 fresh";
  const struct {
    const char* name;
    json second_reply;   // the signing reply after the 403
    json fresh_answers;  // of the URL in that reply
    bool archived;
  } cases[] = {
      {"fresh URL works", items_reply({item("kf-a", "o/kf-a.jpg", "fresh.jpg")}),
       json::array({{{"base64", base64_encode(picture)}}}), true},
      {"fresh URL refused too", items_reply({item("kf-a", "o/kf-a.jpg", "fresh.jpg")}),
       json::array({{{"status", 403}, {"text", "denied"}}}), false},
      {"id no longer signed", items_reply({item("kf-z", "o/kf-z.jpg", "fresh.jpg")}),
       json::array({{{"base64", base64_encode(picture)}}}), false},
      {"second signing fails",
       {{"status", 500}, {"text", "busy"}},
       json::array({{{"base64", base64_encode(picture)}}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_routes();
    cloud_.clear_log();
    auto log = testing::LogCapture::of_target("corvane_core::lumetra");
    sign_replies(json::array({items_reply({item("kf-a", "o/kf-a.jpg", "stale.jpg")}), c.second_reply}));
    route("GET", "/signed/stale.jpg", json::array({{{"status", 403}, {"text", "expired"}}}));
    route("GET", "/signed/fresh.jpg", c.fresh_answers);

    const auto built = build(evidence_job());
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(requests("/api/wms/lumetra/keyframes/sign-download").size(), 2u);
    EXPECT_EQ(requests("/signed/stale.jpg").size(), 1u);
    const bool fresh_offered =
        c.second_reply.contains("json") && c.second_reply["json"]["items"][0]["keyframeId"] == "kf-a";
    EXPECT_EQ(requests("/signed/fresh.jpg").size(), fresh_offered ? 1u : 0u);

    const json timeline = read_package(*built)["timeline"];
    if (c.archived) {
      EXPECT_EQ(timeline["snapshots"][0]["entry_name"], "snapshots/kf-a.jpg");
      EXPECT_EQ(timeline["snapshots_note"], nullptr);
      EXPECT_EQ(timeline["snapshots_missing"], false);
      EXPECT_TRUE(testing::logged(log, "WARN").empty());
    } else {
      EXPECT_EQ(timeline["snapshots"], json::array());
      EXPECT_EQ(timeline["snapshots_missing_keyframe_ids"], json::array({"kf-a"}));
      EXPECT_EQ(timeline["snapshots_note"], "事件快照图共 1 张全部拉取失败，证据包未含快照图。");
      EXPECT_THAT(testing::logged(log, "WARN"),
                  ::testing::ElementsAre(::testing::StartsWith(
                      "lumetra: 证据包快照图拉取失败（kf kf-a，按缺图组包）：快照图拉取被拒（HTTP 403）")));
    }
    fs::remove(*built);
  }
}

TEST_F(PackageEvidenceTest, SigningOutcomesWithoutSnapshots) {
  const struct {
    const char* name;
    json reply;
    const char* note;
    bool warned;
  } cases[] = {
      {"signing refused",
       {{"status", 500}, {"text", "busy"}},
       "事件快照图签发失败（机器通道被拒 500 Internal Server Error：busy），证据包未含快照图。",
       true},
      {"nothing to sign", items_reply({}),
       "该窗云端无可签发的事件快照图（无已完成且已上云的快照行），证据包未含快照图。", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_routes();
    auto log = testing::LogCapture::of_target("corvane_core::lumetra");
    sign_replies(json::array({c.reply}));
    const auto built = build(evidence_job());
    ASSERT_TRUE(built) << built.error().text;
    const json package = read_package(*built);
    EXPECT_EQ(package["names"], json::array({"lumetra-SO-1-20250302-160000.mp4", "timeline.json"}));
    EXPECT_EQ(package["timeline"]["snapshots_note"], c.note);
    EXPECT_EQ(package["timeline"]["snapshots_missing"], true);
    EXPECT_EQ(package["timeline"]["snapshots_missing_keyframe_ids"], json::array());
    const auto warnings = testing::logged(log, "WARN");
    if (c.warned) {
      EXPECT_EQ(warnings,
                std::vector<std::string>{
                    "lumetra: 证据包快照图签发失败（按缺图组包）：机器通道被拒 500 Internal Server Error：busy"});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    fs::remove(*built);
  }
}

TEST_F(PackageEvidenceTest, TimelineEvents) {
  sign_replies(json::array({items_reply({})}));
  const struct {
    const char* name;
    std::optional<std::string> id, type, at;
    json events;
  } cases[] = {
      {"no event", std::nullopt, std::string("scan_ok"), std::string("2025-03-02T08:00:05Z"), json::array()},
      {"event with type and time", std::string("e1"), std::string("scan_ok"), std::string("2025-03-02T16:00:05+08:00"),
       json::parse(R"([{"at":"2025-03-02T08:00:05+00:00","event_id":"e1","type":"scan_ok"}])")},
      {"unreadable time, no type", std::string("e1"), std::nullopt, std::string("yesterday"),
       json::parse(R"([{"at":"2025-03-02T07:59:50+00:00","event_id":"e1"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = evidence_job();
    j.event_id = c.id;
    j.event_type = c.type;
    j.event_at = c.at;
    const auto built = build(j);
    ASSERT_TRUE(built) << built.error().text;
    const json timeline = read_package(*built)["timeline"];
    EXPECT_EQ(timeline["events"], c.events);
    EXPECT_EQ(timeline["event_id"], c.id ? json(*c.id) : json(nullptr));
    fs::remove(*built);
  }
}

TEST_F(PackageEvidenceTest, OtherKindsNeverSign) {
  sign_replies(json::array({items_reply({})}));
  for (const char* kind : {"window", "event", ""}) {
    SCOPED_TRACE(kind);
    auto j = evidence_job();
    j.download_kind = kind;
    const auto built = build(j);
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(*built, work_ / "lm-b3-s1.mp4");
  }
  EXPECT_EQ(requests("/api/wms/lumetra/keyframes/sign-download").size(), 0u);
}

TEST_F(PackageEvidenceTest, ArchiveFailureDropsTheVideo) {
  sign_replies(json::array({items_reply({})}));
  fs::create_directory(work_ / "lm-b3-s1.zip");
  const auto built = build(evidence_job());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text, "创建证据包失败：Is a directory");
  EXPECT_EQ(folder_names(work_), std::vector<std::string>{"lm-b3-s1.zip"});
}

}  // namespace
}  // namespace corvane::lumetra
