#include "core/dimensioning/history/station_log_lines.hpp"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/file_size_limit.hpp"
#include "support/test_support.hpp"

using namespace corvane::dimensioning;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using corvane::testing::FileSizeLimit;

std::vector<std::string> all_lines(const std::filesystem::path& path) {
  auto reader = LogLineReader::open(path);
  EXPECT_TRUE(reader) << reader.error().text;
  std::vector<std::string> out;
  if (!reader) return out;
  for (;;) {
    auto line = reader->next();
    EXPECT_TRUE(line) << line.error().text;
    if (!line || !*line) break;
    out.emplace_back(**line);
  }
  return out;
}

TEST(StationLogAppend, CreatesFolderAndAppendsCompactLines) {
  TempDir dir;
  const auto path = dir / "a/b/log.jsonl";
  ASSERT_TRUE(append_jsonl_line(path, json{{"b", 1}, {"a", "货物 x"}}));
  ASSERT_TRUE(append_jsonl_line(path, json{{"n", nullptr}}));
  EXPECT_EQ(read_file(path), "{\"a\":\"货物 x\",\"b\":1}\n{\"n\":null}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StationLogAppend, StartsANewLineAfterATornOne) {
  TempDir dir;
  const auto path = dir / "log.jsonl";
  write_file(path, "{\"torn\":");
  ASSERT_TRUE(append_jsonl_line(path, json{{"k", 2}}));
  EXPECT_EQ(read_file(path), "{\"torn\":\n{\"k\":2}\n");
}

TEST(StationLogAppend, TellsEachFailingStepApart) {
  TempDir dir;
  write_file(dir / "plain", "x");
  std::filesystem::create_directory(dir / "folder.jsonl");

  auto folder = append_jsonl_line(dir / "plain/sub/log.jsonl", json{{"a", 1}});
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().text, StartsWith("创建日志目录失败: "));

  auto open = append_jsonl_line(dir / "folder.jsonl", json{{"a", 1}});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "打开日志文件失败: Is a directory");

  auto serialise = append_jsonl_line(dir / "log.jsonl", json{{"a", std::string("\xff\xfe")}});
  ASSERT_FALSE(serialise);
  EXPECT_THAT(serialise.error().text, StartsWith("日志序列化失败: "));
  EXPECT_FALSE(std::filesystem::exists(dir / "log.jsonl"));

  write_file(dir / "full.jsonl", "{}\n");
  corvane::Status write;
  {
    FileSizeLimit limit(3);
    write = append_jsonl_line(dir / "full.jsonl", json{{"a", 1}});
  }
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text, "写入日志失败: File too large");
}

TEST(StationLogReader, SplitsLinesAcrossBufferBoundaries) {
  TempDir dir;
  const std::string long_line(20000, 'x');
  const std::string edge(8191, 'y');  // its line feed is the buffer's last byte
  write_file(dir / "f", edge + "\n" + long_line + "\r\n\r\nmid\rdle\n\n" + "last\r");
  EXPECT_EQ(all_lines(dir / "f"), (std::vector<std::string>{edge, long_line, "", "mid\rdle", "", "last\r"}));

  write_file(dir / "g", "only\n");
  EXPECT_EQ(all_lines(dir / "g"), (std::vector<std::string>{"only"}));
  write_file(dir / "empty", "");
  EXPECT_TRUE(all_lines(dir / "empty").empty());

  auto missing = LogLineReader::open(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(StationLogReader, ClassifiesLines) {
  const struct {
    std::string line;
    LineKind kind;
  } cases[] = {
      {"", LineKind::kBlank},
      {" \t", LineKind::kBlank},
      {"\u3000\u00a0", LineKind::kBlank},  // Unicode white space
      {"{\"a\":1}", LineKind::kRow},
      {"\u3000 {\"a\":1} \u2003", LineKind::kRow},
      {"{\"a\":", LineKind::kUnreadable},
      {"{\"a\":\"\xe4\xb8\"}", LineKind::kUnreadable},  // a torn UTF-8 sequence
      {"\xff", LineKind::kUnreadable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_log_line(c.line).kind, c.kind) << c.line;
  }
  EXPECT_EQ(parse_log_line(" {\"a\":[1]} ").value, (json{{"a", {1}}}));
}

}  // namespace
