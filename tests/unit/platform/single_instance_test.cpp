// One holder per identifier: a second acquire raises the holder; only "raise" from our own user
// counts.
#include "core/platform/single_instance.hpp"

#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Waits (up to 20 s) for the holder to see a raise.
bool raised(SingleInstance& holder) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (holder.take_requests()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void send_text(const std::filesystem::path& socket_path, std::string_view text) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST(SingleInstance, TheSecondAcquireRaisesTheHolder) {
  testing::TempDir dir;
  auto holder = SingleInstance::acquire(dir.path(), "com.example.app");
  ASSERT_TRUE(holder && *holder);
  EXPECT_FALSE((*holder)->take_requests());

  // The second start runs where the holder's event loop would (another thread here).
  auto second = std::async(std::launch::async, [&] { return SingleInstance::acquire(dir.path(), "com.example.app"); });
  EXPECT_TRUE(raised(**holder));
  auto result = second.get();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, nullptr);

  // Another identifier is another program.
  auto other = SingleInstance::acquire(dir.path(), "com.example.other");
  ASSERT_TRUE(other && *other);
}

TEST(SingleInstance, OnlyTheExactRaiseCounts) {
  testing::TempDir dir;
  auto holder = SingleInstance::acquire(dir.path(), "app");
  ASSERT_TRUE(holder && *holder);
  for (std::string_view text : {"quit", "raise\n", "raiseraise", ""}) {
    send_text(dir / "app.sock", text);
  }
  // Give the silent ones their short wait; none of them raises.
  const auto end = std::chrono::steady_clock::now() + 3s;
  bool any = false;
  while (std::chrono::steady_clock::now() < end) any = any || (*holder)->take_requests();
  EXPECT_FALSE(any);
  send_text(dir / "app.sock", "raise");
  EXPECT_TRUE(raised(**holder));
}

TEST(SingleInstance, AStaleSocketFileIsReplacedAndTheLockIsNotInherited) {
  testing::TempDir dir;
  testing::write_file(dir / "app.sock", "left over");
  auto holder = SingleInstance::acquire(dir.path(), "app");
  ASSERT_TRUE(holder && *holder);
  EXPECT_NE(::fcntl((*holder)->listen_fd(), F_GETFD) & FD_CLOEXEC, 0);
  holder->reset();
  // Released with the holder: the next one holds it.
  auto next = SingleInstance::acquire(dir.path(), "app");
  ASSERT_TRUE(next && *next);
}

TEST(SingleInstance, NoHolderAnsweringIsAnError) {
  testing::TempDir dir;
  // The lock is held, but nobody listens.
  UniqueFd lock(::open((dir / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  auto result = SingleInstance::acquire(dir.path(), "app", 200ms);
  EXPECT_FALSE(result);
}

TEST(RuntimeFolder, XdgRuntimeDirOrAPrivateFolderOfOurs) {
  testing::TempDir dir;
  {
    testing::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_EQ(*runtime_folder(), dir.path());
  }
  testing::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  auto folder = runtime_folder();
  ASSERT_TRUE(folder) << folder.error().text;
  struct stat st{};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

}  // namespace
}  // namespace corvane::platform
