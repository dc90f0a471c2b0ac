/*
 * Checks the readers of the hub log: the last lines, the last 4 MiB as text, and the full export.
 * The fixture points HOME at a temporary folder, which is how the calls without a folder argument
 * find hub.log, while build_full_log_text is given its folder, byte cap and relay folder. The
 * export joins the parts from oldest to newest; over the cap it keeps the newest end and puts a
 * note line in front.
 */
#include <gtest/gtest.h>

#include "core/logging/hub_log.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/logging/log_test_util.hpp"

using namespace corvane;
using namespace corvane::logging;
using namespace corvane::logging::test;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

namespace {

// Member order matters: home_ and the paths are initialised from tmp_, and on destruction HOME is
// restored before the folder goes. Only hub_ is created here; a test that wants a relay log makes
// relay_ itself.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() { std::filesystem::create_directories(hub_); }
  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.path().c_str()};
  std::filesystem::path hub_ = tmp_.path() / ".quillory-hub";
  std::filesystem::path relay_ = tmp_.path() / "config" / "live";
};

using TailLinesTest = HomeTest;

TEST_F(TailLinesTest, ReturnsLastLinesOldestFirst) {
  struct Case {
    std::string text;
    std::size_t n;
    std::vector<std::string> expected;
  };
  // A final newline ends the last line and does not open an empty one, so "\n\n" is two empty
  // lines, not three. A '\r' is dropped only right before '\n'.
  const Case cases[] = {
      {"a\r\nb\nc", 2, {"b", "c"}},
      {"a\r\nb\nc\n", 10, {"a", "b", "c"}},
      {"a\nb\n", 0, {}},
      {"", 5, {}},
      {"\n\n", 5, {"", ""}},
      {"x\ry\n", 1, {"x\ry"}},
  };
  for (const auto& c : cases) {
    write_file(hub_ / "hub.log", c.text);
    auto lines = read_hub_log_tail_lines(c.n);
    ASSERT_TRUE(lines.has_value()) << lines.error().text;
    EXPECT_EQ(*lines, c.expected) << ::testing::PrintToString(c.text) << " n=" << c.n;
  }
}

TEST_F(TailLinesTest, MissingOrInvalidFileGivesErrorWithPath) {
  const std::string prefix = "读取日志失败 " + (hub_ / "hub.log").string() + ": ";
  auto missing = read_hub_log_tail_lines(10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, prefix + "No such file or directory");

  // These bytes are not valid UTF-8. Reading lines fails on them, whereas read_log_tail_text
  // replaces them.
  write_file(hub_ / "hub.log", "ok\n\xff\xfe\n");
  auto invalid = cmd_get_log_tail(10);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().text.starts_with(prefix)) << invalid.error().text;
  EXPECT_GT(invalid.error().text.size(), prefix.size());
}

TEST(ReadLogTailText, KeepsLast4MiBFromALineStartAndReplacesInvalidBytes) {
  TempDir dir;
  const std::size_t four = 4 * 1024 * 1024;
  // This first line is 11 bytes, and the text ends up at least 110 bytes over 4 MiB, so the kept
  // window starts beyond it, possibly inside a later line. Such a cut line must be dropped.
  std::string text(10, 'h');
  text += '\n';
  while (text.size() < four + 100) text += "line of text\n";
  text += "tail \xff end";
  write_file(dir / "big.log", text);
  auto tail = read_log_tail_text(dir / "big.log");
  ASSERT_TRUE(tail.has_value());
  EXPECT_LE(tail->size(), four + 2);  // one byte became three
  EXPECT_TRUE(tail->starts_with("line of text\n"));
  EXPECT_TRUE(tail->ends_with("tail \xEF\xBF\xBD end"));

  write_file(dir / "small.log", "first part\nsecond");
  EXPECT_EQ(read_log_tail_text(dir / "small.log"), "first part\nsecond");
  EXPECT_EQ(read_log_tail_text(dir / "absent.log"), std::nullopt);
}

using FullLogTextTest = HomeTest;

TEST_F(FullLogTextTest, WithinCapConcatenatesReadablePartsInOrder) {
  // Among the legacy files the higher number is older, and the gap at 2 does no harm. A part
  // without a final newline gets one, an empty part adds nothing, and the part with an invalid
  // byte is left out whole.
  write_file(hub_ / "hub.log.3", "legacy3");
  write_file(hub_ / "hub.log.1", "legacy1\n");
  write_file(hub_ / "hub-2025-03-13.log", "d13\n");
  write_file(hub_ / "hub-2025-03-14.log", "");
  write_file(hub_ / "hub-2025-03-14-2.log", "bad \xff\n");
  write_file(hub_ / "hub.log", "current");
  std::filesystem::create_directories(relay_);
  write_file(relay_ / "mediamtx.log", "2025/03/14 09:00:00 INF relay\n");

  auto text = build_full_log_text(hub_, 1024, relay_);
  ASSERT_TRUE(text.has_value()) << text.error().text;
  EXPECT_EQ(*text, "legacy3\nlegacy1\nd13\ncurrent\n===== live/mediamtx.log =====\n2025/03/14 09:00:00 INF relay\n");

  // Another folder than the hub home never reads the relay log.
  auto other = build_full_log_text(tmp_.path() / "elsewhere", 1024, relay_);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text,
            "读取日志失败 " + (tmp_.path() / "elsewhere" / "hub.log").string() + ": 暂无可导出的日志内容");
}

// The hub folder exists but is empty, so the relay section alone is enough for success.
TEST_F(FullLogTextTest, OnlyRelayLogGivesItsSectionAlone) {
  std::filesystem::create_directories(relay_);
  write_file(relay_ / "mediamtx.log", "2025/03/14 09:00:00 INF only");
  auto text = cmd_get_full_log_text(relay_);
  ASSERT_TRUE(text.has_value()) << text.error().text;
  EXPECT_EQ(*text, "===== live/mediamtx.log =====\n2025/03/14 09:00:00 INF only\n");
}

TEST_F(FullLogTextTest, OverCapKeepsNewestPartsAndLinesBehindANote) {
  // Older part: lines of 100 bytes; newer part: 1 MiB in all.
  std::string older;
  for (int i = 0; i < 6000; ++i)
    older +=
        fmt::format("2025-03-13 10:{:02}:{:02}  INFO old {:04} {}\n", i / 60 % 60, i % 60, i, std::string(64, 'o'));
  std::string newer;
  // Lines are 37 bytes, so the loop stops at 28340 lines, 1048580 bytes. The cap below then leaves
  // 246 bytes, enough for two older lines of 100 but not for a third.
  for (int i = 0; newer.size() < 1024 * 1024; ++i) newer += fmt::format("2025-03-14 09:00:00  INFO new {:06}\n", i);
  write_file(hub_ / "hub-2025-03-13.log", older);
  write_file(hub_ / "hub.log", newer);
  const std::uint64_t cap = 1024 * 1024 + 250;  // room for the newer part and two older lines

  auto text = build_full_log_text(hub_, cap, {});
  ASSERT_TRUE(text.has_value()) << text.error().text;
  const auto nl = text->find('\n');
  const std::string note = text->substr(0, nl);
  const std::string body = text->substr(nl + 1);
  const double total_mb = static_cast<double>(older.size() + newer.size()) / (1024.0 * 1024.0);
  const std::string last_two = older.substr(older.size() - 200);
  EXPECT_EQ(
      note,
      fmt::format(
          "（导出注记：全部日志约 {:.1f} MB，超过 1 MB 导出上限，本文件只含最新部分、自 {} 起，更早的日志已截断未包含）",
          total_mb, last_two.substr(0, 19)));
  EXPECT_EQ(body, last_two + newer);
  // The cap binds the log text alone; the note comes on top of it.
  EXPECT_LE(body.size(), cap);
}

TEST_F(FullLogTextTest, OverCapKeepsTheDaysNewestFilesAndStatesTheirSince) {
  // Written in this order by rotation: hub-D.log, hub-D-2.log, ..., hub-D-10.log, then hub.log.
  const std::string first = "2025-03-14 08:00:00  INFO first\n";
  const std::string second = "2025-03-14 09:00:00  INFO second\n";
  const std::string tenth = "2025-03-14 10:00:00  INFO tenth\n";
  const std::string current = "2025-03-14 11:00:00  INFO current\n";
  write_file(hub_ / "hub-2025-03-14.log", first);
  write_file(hub_ / "hub-2025-03-14-2.log", second);
  write_file(hub_ / "hub-2025-03-14-10.log", tenth);
  write_file(hub_ / "hub.log", current);

  auto all = build_full_log_text(hub_, 1024, {});
  ASSERT_TRUE(all.has_value()) << all.error().text;
  EXPECT_EQ(*all, first + second + tenth + current);

  // The cap equals the two newest files, 32 + 34 = 66 bytes, so an exact fit is kept. Sorting
  // names as text would place -10 before -2 and keep the wrong file.
  auto capped = build_full_log_text(hub_, tenth.size() + current.size(), {});
  ASSERT_TRUE(capped.has_value()) << capped.error().text;
  EXPECT_EQ(
      *capped,
      "（导出注记：全部日志约 0.0 MB，超过 0 MB 导出上限，本文件只含最新部分、自 2025-03-14 10:00:00 起，更早的日志已截断未包含）\n" +
          tenth + current);
}

TEST_F(FullLogTextTest, SinceCountsCharactersNotBytes) {
  write_file(hub_ / "hub-2025-03-13.log", "日志一二三四五六七八九十甲乙丙丁戊己庚辛壬癸\r\nx\n");
  write_file(hub_ / "hub.log", "0123456789");
  // The newest part fills the cap exactly, and its added final newline is not counted. Its only
  // line has fewer than 19 characters, so the note quotes all of it.
  auto text = build_full_log_text(hub_, 10, {});
  ASSERT_TRUE(text.has_value());
  // Nothing of the older part fits beside the newest one; since is the first 19 characters.
  EXPECT_EQ(
      *text,
      "（导出注记：全部日志约 0.0 MB，超过 0 MB 导出上限，本文件只含最新部分、自 0123456789 起，更早的日志已截断未包含）\n0123456789\n");
  // The files hold 70 + 10 = 80 bytes, one over the cap, so the note appears. Without the '\r' the
  // older part is 69 bytes and still fits beside the newer 10.
  auto wider = build_full_log_text(hub_, 79, {});
  ASSERT_TRUE(wider.has_value());
  // These 19 characters take 57 bytes in UTF-8; cutting at 19 bytes would split the seventh
  // character.
  EXPECT_NE(wider->find("自 日志一二三四五六七八九十甲乙丙丁戊己庚 起"), std::string::npos) << *wider;
  EXPECT_TRUE(wider->ends_with("癸\nx\n0123456789\n"));
}

}  // namespace
