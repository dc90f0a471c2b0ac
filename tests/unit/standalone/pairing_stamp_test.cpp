// The pairing stamp on disk: its exact file text, the reader's strictness, and when a refresh
// rewrites it (code changed, 600 s old, unreadable) or leaves it byte for byte alone.
#include "core/standalone/files/pairing_stamp.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/instant.hpp"
#include "core/standalone/files/verified_json_file.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::standalone;
using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::StartsWith;

namespace {

// sha256sum of the six characters, computed outside the hub.
constexpr std::string_view kDigestC = "2dc0269fa54d269a87536810ec453cb095b4b92f45e63826a21dff1c2e76f169";  // "234567"
constexpr std::string_view kDigestD = "2a8610aefdd0028c6bf074dd18721c0ef8bc43241cc7a653d7aedf2036bdf6b3";  // "987654"

WallTime stamp_at(std::string_view text) { return parse_rfc3339(text).value(); }

class PairingStampTest : public ::testing::Test {
 protected:
  // Nothing in the fixture creates this folder, so the first store has to make the missing parents
  // itself.
  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub" / "standalone"; }
  std::filesystem::path file() const { return folder() / "standalone-pairing.json"; }

  struct stat stat_of() const {
    struct stat info{};
    EXPECT_EQ(::stat(file().c_str(), &info), 0);
    return info;
  }

  TempDir dir_;
  // The start time has a fraction of 250 ms, so the text and round-trip checks would catch a stamp
  // that keeps whole seconds only.
  TestClock clock_{stamp_at("2025-03-01T08:15:02.250Z")};
};

TEST_F(PairingStampTest, StoreWritesThePlainDigestAsPrettyJson) {
  const auto stored = store_standalone_pairing_code(folder(), "234567", clock_);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->pairing_code_hash, kDigestC);
  EXPECT_EQ(stored->issued_at, clock_.wall_now());
  // The comparison is byte for byte: two-space indent, the hash before the time, and no newline
  // after the closing brace. A change of key order or JSON layout fails here even if the reader
  // still accepts the file.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"pairing_code_hash\": \"2dc0269fa54d269a87536810ec453cb095b4b92f45e63826a21dff1c2e76f169\",\n"
            "  \"issued_at\": \"2025-03-01T08:15:02.250Z\"\n"
            "}");
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly owner read and write.
  EXPECT_EQ(stat_of().st_mode & 07777, 0600u);
  EXPECT_EQ(read_standalone_pairing(folder()), *stored);
}

TEST_F(PairingStampTest, TheReaderTakesOneWholeValidStampOnly) {
  const std::string hash(kDigestC);
  struct Case {
    std::string text;
    bool readable;
  };
  // The two accepted texts show what is tolerated: the other key name code_hash, an unknown key, a
  // time with an offset, and trailing whitespace. The rest are refused: a missing, null or
  // unparsable time, both hash names at once, a repeated key, a second JSON value after the first,
  // a cut-off object and an empty file.
  const Case cases[] = {
      {"{\"code_hash\":\"" + hash + "\",\"issued_at\":\"2025-03-01T08:15:02Z\"}", true},
      {"{\"pairing_code_hash\":\"" + hash + "\",\"issued_at\":\"2025-03-01T09:15:02+01:00\",\"extra\":1}\n\r\n\t ",
       true},
      {"{\"pairing_code_hash\":\"" + hash + "\"}", false},
      {"{\"pairing_code_hash\":\"" + hash + "\",\"issued_at\":null}", false},
      {"{\"pairing_code_hash\":\"" + hash + "\",\"issued_at\":\"yesterday\"}", false},
      {"{\"pairing_code_hash\":\"" + hash + "\",\"code_hash\":\"" + hash + "\",\"issued_at\":\"2025-03-01T08:15:02Z\"}",
       false},
      {"{\"pairing_code_hash\":\"" + hash +
           "\",\"issued_at\":\"2025-03-01T08:15:02Z\",\"issued_at\":\"2025-03-01T08:15:02Z\"}",
       false},
      {"{\"pairing_code_hash\":\"" + hash + "\",\"issued_at\":\"2025-03-01T08:15:02Z\"} {}", false},
      {"{\"pairing_code_hash\":\"" + hash + "\",\"issued_at\":\"2025-03-01T08:15:02Z\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::create_directories(folder());
    write_file(file(), c.text);
    const auto stamp = read_standalone_pairing(folder());
    ASSERT_EQ(stamp.has_value(), c.readable);
    if (stamp) {
      EXPECT_EQ(stamp->pairing_code_hash, kDigestC);
      // One expected instant serves both accepted texts, because 09:15:02+01:00 less its one-hour
      // offset is 08:15:02Z.
      EXPECT_EQ(stamp->issued_at, stamp_at("2025-03-01T08:15:02Z"));
    }
  }
  // A missing file gives the same nullopt as an unreadable one, so a caller cannot tell the two
  // apart from this result.
  std::filesystem::remove(file());
  EXPECT_EQ(read_standalone_pairing(folder()), std::nullopt);
}

TEST_F(PairingStampTest, AFreshStampOfTheSameCodeIsLeftAlone) {
  ASSERT_TRUE(store_standalone_pairing_code(folder(), "234567", clock_));
  const std::string before = read_file(file());
  const struct stat stamped = stat_of();

  // The steps add up because the stamp keeps its first time: the checks run at ages 1 s and 1 +
  // 598 = 599 s, the last whole second below the 600 s limit.
  for (const auto step : {1s, 598s}) {  // 599 s old at the last check
    clock_.advance(step);
    const auto verified = verify_standalone_pairing_code(folder(), "234567", clock_);
    ASSERT_TRUE(verified) << verified.error().text;
    // The result has two layers. The outer one says whether the check worked, the inner optional
    // holds a stamp only if one was written, so success with nullopt means the file was left
    // alone.
    EXPECT_EQ(*verified, std::nullopt);
  }
  const struct stat after = stat_of();
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(after.st_mtim.tv_sec, stamped.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, stamped.st_mtim.tv_nsec);
  // Equal bytes would not rule out a rewrite of the same text. Writing in place would move the
  // modification time, and replacing the file by rename would give the path another inode.
  EXPECT_EQ(after.st_ino, stamped.st_ino);
}

TEST_F(PairingStampTest, AStampDatedInTheFutureCountsAsFresh) {
  ASSERT_TRUE(store_standalone_pairing_code(folder(), "234567", clock_));
  // Setting the clock back an hour makes the age -3600 s. It has to be compared as a signed value,
  // since an unsigned one would wrap to a huge age and force a rewrite.
  clock_.set_wall(clock_.wall_now() - 3600s);
  const auto verified = verify_standalone_pairing_code(folder(), "234567", clock_);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, std::nullopt);
}

TEST_F(PairingStampTest, AnotherCodeAnOldStampOrACorruptFileIsRewritten) {
  ASSERT_TRUE(store_standalone_pairing_code(folder(), "234567", clock_));

  // Five seconds is far below the age limit, so only the changed code can cause this rewrite.
  clock_.advance(5s);
  auto verified = verify_standalone_pairing_code(folder(), "987654", clock_);
  ASSERT_TRUE(verified && *verified);
  EXPECT_EQ((*verified)->pairing_code_hash, kDigestD);
  EXPECT_EQ(read_standalone_pairing(folder()), **verified);

  // The age counts from the stamp the previous check wrote, not from the first store 605 s ago.
  // Together with the 599 s case above this fixes the limit as inclusive: 600 s is already old.
  clock_.advance(600s);  // exactly 600 s after the last stamp
  verified = verify_standalone_pairing_code(folder(), "987654", clock_);
  ASSERT_TRUE(verified && *verified);
  EXPECT_EQ((*verified)->pairing_code_hash, kDigestD);
  EXPECT_EQ((*verified)->issued_at, clock_.wall_now());
  EXPECT_EQ(read_standalone_pairing(folder()), **verified);

  // The code is the same and no time has passed, which leaves the broken JSON as the only reason
  // to write.
  write_file(file(), "{\"pairing_code_hash\": \"");
  verified = verify_standalone_pairing_code(folder(), "987654", clock_);
  ASSERT_TRUE(verified && *verified);
  EXPECT_EQ(read_standalone_pairing(folder()), **verified);

  std::filesystem::remove(file());
  verified = verify_standalone_pairing_code(folder(), "234567", clock_);
  ASSERT_TRUE(verified && *verified);
  EXPECT_EQ((*verified)->pairing_code_hash, kDigestC);
}

TEST_F(PairingStampTest, AFailedWriteReturnsItsErrorAndKeepsTheOldStamp) {
  ASSERT_TRUE(store_standalone_pairing_code(folder(), "234567", clock_));
  const std::string before = read_file(file());
  // A directory now sits where the new text is written before it replaces the stamp. The write
  // fails at that first step, so the real file is never touched.
  std::filesystem::create_directory(verified_write_sibling(file()));

  const auto verified = verify_standalone_pairing_code(folder(), "987654", clock_);
  ASSERT_FALSE(verified);
  EXPECT_THAT(verified.error().text, StartsWith("写临时文件失败："));
  EXPECT_EQ(read_file(file()), before);

  const auto stored = store_standalone_pairing_code(folder(), "987654", clock_);
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error().text, StartsWith("写临时文件失败："));
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(PairingStampTest, TwoWritersAtOnceAlwaysLeaveAWholeStamp) {
  // The window commands and the supervisor write through the same sibling file.
  auto writer = [this](std::string code, int* failures, int* unreadable) {
    // A read may well return the other thread's stamp, which is fine, but it must find a whole
    // one. Writers that did not take turns on the shared sibling could move half-written text into
    // place or find the sibling already gone.
    for (int i = 0; i < 200; ++i) {
      if (!store_standalone_pairing_code(folder(), code)) ++*failures;
      if (!read_standalone_pairing(folder())) ++*unreadable;
    }
  };
  // Each thread counts in its own slot, so plain ints do without locking as long as they are read
  // only after both joins.
  int failures[2] = {0, 0};
  int unreadable[2] = {0, 0};
  std::thread first(writer, "234567", &failures[0], &unreadable[0]);
  std::thread second(writer, "987654", &failures[1], &unreadable[1]);
  first.join();
  second.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  EXPECT_EQ(unreadable[0] + unreadable[1], 0);
  const auto stamp = read_standalone_pairing(folder());
  ASSERT_TRUE(stamp);
  // Which thread stores last is left to the scheduler, so either digest is right.
  EXPECT_THAT(stamp->pairing_code_hash, ::testing::AnyOf(std::string(kDigestC), std::string(kDigestD)));
}

TEST_F(PairingStampTest, ClearingDeletesTheStamp) {
  ASSERT_TRUE(store_standalone_pairing_code(folder(), "234567", clock_));
  ASSERT_TRUE(clear_standalone_pairing(folder()));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(read_standalone_pairing(folder()), std::nullopt);
  // Clearing twice is an error and not a no-op, so a caller that may find no stamp has to expect
  // this failure.
  const Status again = clear_standalone_pairing(folder());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "删除配对状态失败：No such file or directory");
}

}  // namespace
