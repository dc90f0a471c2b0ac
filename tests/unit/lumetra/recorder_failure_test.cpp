#include "core/lumetra/recorder/recorder_failure.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/unit/lumetra/log_lines.hpp"

namespace corvane::lumetra {
namespace {

using enum FfmpegFailureKind;

struct ClassifyCase {
  const char* name;
  std::int32_t exit_code;
  std::string stderr_text;
  FfmpegFailureKind kind;
  std::optional<std::string> detail;
};

class ClassifyTable : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTable, KindAndDetail) {
  const auto& c = GetParam();
  const FfmpegFailure failure = classify_ffmpeg_stderr(c.exit_code, c.stderr_text);
  EXPECT_EQ(failure_kind_name(failure.kind), failure_kind_name(c.kind));
  EXPECT_EQ(failure.detail, c.detail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyTable,
    ::testing::Values(
        ClassifyCase{"empty_exit0", 0, "", InputEnded, std::nullopt},
        ClassifyCase{"empty_exit1", 1, "", Unknown, std::nullopt},
        ClassifyCase{"skipped_prefix_gives_way_to_earlier_error", 1,
                     "[in] Error while decoding\nframe=10\nERROR OPENING OUTPUT FILES: Invalid argument", OutputFile,
                     "[in] Error while decoding"},
        ClassifyCase{"skipped_prefix_alone_is_the_detail", 1, "frame=10\nError opening output files: No space",
                     OutputFile, "Error opening output files: No space"},
        ClassifyCase{"graph_without_error_word", 1, "Could not RUN graph\nlast words", DeviceBusy, "last words"},
        ClassifyCase{"permission_and_full_disk", 1, "Permission denied\nNo space left on device", OutputFile,
                     "No space left on device"},
        ClassifyCase{"invalid_argument_alone", 1, "Invalid argument", Unknown, "Invalid argument"},
        ClassifyCase{"invalid_argument_with_size", 1, "video_size 9999x9999: Invalid argument", FormatUnsupported,
                     "video_size 9999x9999: Invalid argument"},
        ClassifyCase{"busy_beats_not_found", 1, "file not found\ndevice busy", DeviceBusy, "device busy"},
        ClassifyCase{"v4l2_busy", 1,
                     "[video4linux2,v4l2 @ 0x1] ioctl(VIDIOC_STREAMON): Device or resource busy\n"
                     "/dev/video0: Device or resource busy",
                     DeviceBusy, "/dev/video0: Device or resource busy"},
        ClassifyCase{"v4l2_permission", 1,
                     "[video4linux2,v4l2 @ 0x1] Cannot open video device /dev/video0: "
                     "Permission denied",
                     Permission, "[video4linux2,v4l2 @ 0x1] Cannot open video device /dev/video0: Permission denied"},
        ClassifyCase{"v4l2_no_such_device", 1, "/dev/video7: No such device", DeviceGone,
                     "/dev/video7: No such device"},
        ClassifyCase{"input_io_error", 1, "Error opening input: I/O error", DeviceBusy,
                     "Error opening input: I/O error"},
        ClassifyCase{"input_io_error_glibc", 1,
                     "Error opening input file /dev/video0.\nError opening input files: Input/output error", DeviceBusy,
                     "Error opening input files: Input/output error"},
        ClassifyCase{"io_error_without_opening_input", 1, "/dev/video0: Input/output error", Unknown,
                     "/dev/video0: Input/output error"},
        ClassifyCase{"not_found", 1, "Unknown input format: 'x' not found", DeviceGone,
                     "Unknown input format: 'x' not found"},
        ClassifyCase{"crlf_lines", 1, "first error\r\nplain\r\n", Unknown, "first error"},
        ClassifyCase{"clean_end_with_chatter", 0, "frame=  100 fps=10\nExiting normally", InputEnded,
                     "Exiting normally"},
        ClassifyCase{"credentials_masked", 1, "rtsp://admin:s3cret@10.0.0.5:554/live: Connection refused error",
                     Unknown, "rtsp://***@10.0.0.5:554/live: Connection refused error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Classify, MessagesFollowTheKind) {
  EXPECT_EQ(classify_ffmpeg_stderr(1, "").message, "录像进程异常退出");
  EXPECT_EQ(
      classify_ffmpeg_stderr(1, "No space left on device").message,
      "录像文件没能写进磁盘（磁盘空间不足或片段目录不可写）——请检查片段目录所在磁盘的剩余空间，处理好后录像会自动恢复");
  const std::string permission = classify_ffmpeg_stderr(1, "Permission denied").message;
  EXPECT_NE(permission.find("请确认运行 Hub 的用户有权访问摄像头设备（例如属于 video 组）"), std::string::npos);
  EXPECT_EQ(permission.find("弹"), std::string::npos);
  EXPECT_EQ(
      classify_ffmpeg_stderr(0, "").message,
      "摄像头画面中途断了（多为摄像头权限被系统收回、或摄像头被其它程序接管）——请确认摄像头权限与摄像头连接，录像会自动恢复");
}

TEST(Classify, LongChineseDetailIsCutAtWholeCharacters) {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "错";
  const auto failure = classify_ffmpeg_stderr(1, line);
  ASSERT_TRUE(failure.detail);
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "错";
  EXPECT_EQ(*failure.detail, expected);
}

TEST(Classify, ChildEndBySignalIsNeverACleanEnd) {
  const platform::ExitStatus killed{.code = std::nullopt, .signal = 9};
  EXPECT_EQ(classify_child_end_for_tests(killed, {}).kind, Unknown);
  EXPECT_EQ(classify_child_end_for_tests(platform::ExitStatus{.code = 0, .signal = std::nullopt}, {}).kind, InputEnded);
  const auto failure =
      classify_child_end_for_tests(platform::ExitStatus{.code = 1, .signal = std::nullopt},
                                   {"frame=1", "Error opening input file /dev/video0.", "read: I/O error"});
  EXPECT_EQ(failure.kind, DeviceBusy);
  EXPECT_EQ(failure.detail, "read: I/O error");
}

TEST(Classify, ExitStatusTexts) {
  EXPECT_EQ(exit_status_text({.code = 3, .signal = std::nullopt}), "exit code: 3");
  EXPECT_EQ(exit_status_text({.code = std::nullopt, .signal = 15}), "signal: 15");
}

TEST(Classify, ReadErrorLineIsAWarning) {
  testing::LogCapture log;
  log_recorder_stderr_read_error("Bad file descriptor");
  EXPECT_EQ(testing::logged(log, "WARN"),
            std::vector<std::string>{"读取录像进程 stderr 失败，尾部回收停止：Bad file descriptor"});
}

}  // namespace
}  // namespace corvane::lumetra
