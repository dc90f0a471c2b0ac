// The camera's preview picture read from a real "snapshot.jpg" (never older than one handed out
// before) and the local API's reply for it.
#include "core/lumetra/recorder/snapshot.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/runtime/task_runtime.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra {
namespace {

using namespace std::chrono_literals;
using testing_support::at;
using testing_support::set_modified;

// Writes snapshot.jpg with chosen bytes and modification times, reads it through
// read_camera_snapshot and compares the result with the snapshot cached in the runtime and with
// the JSON reply. The cache lives in rt_ for the length of a test, so each read depends on the
// ones before it and the order of the steps matters.
class SnapshotTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so runtime_ can be used here although it is
  // declared last.
  SnapshotTest() { runtime_.block_on(rt_->set_data_dir(dir_.path())); }

  std::optional<CameraSnapshot> read() { return runtime_.block_on(read_camera_snapshot(*rt_)); }
  std::optional<CameraSnapshot> cached() { return runtime_.block_on(rt_->cached_snapshot()); }
  // Writes snapshot.jpg with the bytes and the modification time.
  void put(const std::string& bytes, WallTime modified) {
    testing::write_file(file_, bytes);
    // Set after the write, which would otherwise leave the real current time on the file.
    set_modified(file_, modified);
  }

  testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "snapshot.jpg";
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(at("12:00:00"));
  std::shared_ptr<LumetraRuntime> rt_ = LumetraRuntime::create(clock_);
  runtime::TaskRuntime runtime_;
};

TEST_F(SnapshotTest, NothingToShow) {
  const auto snapshot = read();
  EXPECT_EQ(snapshot, std::nullopt);
  // The JSON library keeps object keys sorted, so the dumped text can be compared as a whole.
  EXPECT_EQ(lumetra_snapshot_reply(snapshot).dump(),
            R"({"captured_at":null,"detail":"暂无可用画面（录像未启动或刚启动还没生成快照）","image_base64":null})");
  EXPECT_EQ(cached(), std::nullopt);

  testing::write_file(file_, "");  // an empty file is no picture either
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(SnapshotTest, APictureHandedOutIsNeverReplacedByAnOlderOne) {
  const WallTime t1 = at("10:00:01.25");
  // The space after \xD8 ends the hex escape; without it the "f" of "first" would be read as
  // another hex digit.
  put("\xFF\xD8 first", t1);
  const CameraSnapshot first{"\xFF\xD8 first", t1};
  EXPECT_EQ(read(), first);
  EXPECT_EQ(cached(), first);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the file is deleted", [&] { std::filesystem::remove(file_); }},
      {"the file is emptied", [&] { put("", at("10:00:05")); }},
      {"an older file", [&] { put("\xFF\xD8 older", t1 - 1ns); }},
      {"the folder is gone", [&] { runtime_.block_on(rt_->set_data_dir(dir_.path() / "missing")); }},
  };
  // The cases share one cache and run in order, each leaving its file behind for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(read(), first);
    EXPECT_EQ(cached(), first);
    // Undoes the last case, so that the writes below are seen again.
    runtime_.block_on(rt_->set_data_dir(dir_.path()));
  }

  put("\xFF\xD8 same time", t1);  // a tie goes to the file
  const CameraSnapshot same{"\xFF\xD8 same time", t1};
  EXPECT_EQ(read(), same);
  EXPECT_EQ(cached(), same);

  // One nanosecond is enough to count as newer, so times must not be rounded before they are
  // compared.
  put("\xFF\xD8 newer", t1 + 1ns);
  EXPECT_EQ(read(), (CameraSnapshot{"\xFF\xD8 newer", t1 + 1ns}));
}

TEST_F(SnapshotTest, TheReplyCarriesTheBytesAndTheTime) {
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  // The cast wraps after 255, so every byte value occurs, zero included. With the 4 leading bytes
  // the length is 304 = 3 * 101 + 1, which also exercises base64 padding.
  for (int i = 0; i < 300; ++i) jpeg.push_back(static_cast<char>(i));
  struct Case {
    const char* modified;
    const char* captured_at;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the shortest that loses nothing: 2.5 s
  // becomes "02.500".
  const Case cases[] = {
      {"10:00:01", "2024-05-01T10:00:01+00:00"},  // later files each time: the reader never goes back
      {"10:00:02.5", "2024-05-01T10:00:02.500+00:00"},
      {"10:00:03.000001", "2024-05-01T10:00:03.000001+00:00"},
      {"10:00:04.000000007", "2024-05-01T10:00:04.000000007+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modified);
    put(jpeg, at(c.modified));
    const nlohmann::json reply = lumetra_snapshot_reply(read());
    ASSERT_TRUE(reply.is_object());
    // With a picture present the "detail" key is left out, not sent as null.
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply["captured_at"], std::string(c.captured_at));
    const auto decoded = base64_decode(reply["image_base64"].get<std::string>());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, jpeg);
  }
  EXPECT_EQ(lumetra_snapshot_reply(CameraSnapshot{"ab", at("10:00:02.5")}).dump(),
            R"({"captured_at":"2024-05-01T10:00:02.500+00:00","image_base64":"YWI="})");
}

}  // namespace
}  // namespace corvane::lumetra
