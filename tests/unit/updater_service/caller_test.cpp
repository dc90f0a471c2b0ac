// Facts of a real peer: a child process that connects to a Unix socket.
#include "updater-service/caller.hpp"

#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;

// readlink writes no terminating null and returns the number of bytes, so the string is built with
// that length. On failure the result is empty.
std::string own_image() {
  char buffer[PATH_MAX];
  const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The child is forked but starts no other program, so its image must be that of the test itself.
// The facts are read twice, once while it is held and once after it has ended and been reaped.
TEST(CallerFacts, PeerOfASocketIsNamedUntilItEnds) {
  testing::TempDir temp;
  const auto path = (temp / "v1.sock").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed and the copy stops one byte short of its end, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening before the fork lets the child connect at once; the connection waits in the queue
  // until the parent accepts it.
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The pipe carries no data. The child lives as long as the parent holds the write end.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: connect, then wait until the parent closes the pipe.
    ::close(hold[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    char byte;
    // The read returns 0 once no write end is open any more. That is why the child closed its own
    // copy first; with it open, the child would wait for itself.
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  // Owned from here on, so a failing ASSERT that leaves the test early also closes the pipe and
  // lets the child end.
  UniqueFd release(hold[1]);
  UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection);

  const auto peer = peer_credentials(connection.get());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->pid, child);
  EXPECT_EQ(peer->uid, ::getuid());
  const auto pidfd = open_pidfd(peer->pid);
  ASSERT_TRUE(pidfd);
  EXPECT_EQ(process_image(peer->pid), own_image());
  const auto uids = process_uids(peer->pid);
  ASSERT_TRUE(uids.has_value());
  EXPECT_EQ(uids->effective, ::geteuid());
  EXPECT_EQ(uids->real, ::getuid());
  EXPECT_TRUE(process_alive(pidfd.get()));
  // The socket's own pidfd names the connecting process; it started before the connection.
  auto from_socket = peer_pidfd(connection.get());
  ASSERT_TRUE(from_socket.has_value()) << "a kernel without SO_PEERPIDFD";
  ASSERT_TRUE(*from_socket);
  EXPECT_EQ(pidfd_pid(from_socket->get()), child);
  const auto started = process_start_ticks(child);
  ASSERT_TRUE(started.has_value());
  // Both values must count ticks from boot, or the comparison would mean nothing.
  EXPECT_LE(*started, boot_ticks_now());
  const auto image = process_image_identity(child);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->path, own_image());

  // Closes the last write end, on which the child leaves its loop and exits.
  release.reset();
  int status = 0;
  // The checks below need the child reaped: until then it remains as a zombie that still has its
  // pid.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_alive(pidfd.get()));
  EXPECT_EQ(pidfd_pid(from_socket->get()), std::nullopt);  // ended: no pid is its any more
  EXPECT_EQ(process_image(child), std::nullopt);
  EXPECT_EQ(process_uids(child), std::nullopt);
  EXPECT_FALSE(open_pidfd(child));
  UniqueFd not_a_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(peer_credentials(not_a_socket.get()).has_value());
}

TEST(CallerFacts, AProgramDeletedAfterItStartedHasNoImage) {
  testing::TempDir temp;
  const auto copy = temp / "sleeper";
  // A private copy, because the test deletes the program while it runs.
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const std::string program = copy.string();
  // posix_spawn takes pointers to non-const characters but does not change the strings.
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
  pid_t child = 0;
  // posix_spawn returns once the child runs the program.
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(process_image(child), program);
  // Linux allows this for a running program: the name goes away, while the file's content lives on
  // until the process ends.
  fs::remove(copy);
  EXPECT_EQ(process_image(child), std::nullopt);  // the kernel names it "<path> (deleted)"
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(CallerFacts, HomeAndConfigFolderComeFromThePasswdEntry) {
  const auto home = user_home(::getuid());
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_absolute());
  EXPECT_EQ(config_dir_of_home("/home/packer"), fs::path("/home/packer/.config/QuilloryHub"));
  // A session's own configuration folder does not move it.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/elsewhere");
  // The environment variable above is set to another folder, and the answer must still be the
  // same.
  EXPECT_EQ(user_home(::getuid()), home);
  // The number fits the unsigned 32-bit uid_t, and the test counts on no account having it.
  EXPECT_EQ(user_home(static_cast<uid_t>(4'000'000'000u)), std::nullopt);
}

TEST(ConsoleUser, NoneWithoutASeat) {
  // With a seat the answer would depend on who is logged in, so the test runs just where there is
  // none, as on a build server.
  if (fs::exists("/run/systemd/seats/seat0")) GTEST_SKIP() << "this machine has a seat0";
  EXPECT_EQ(console_user_uid(), std::nullopt);
}

}  // namespace
}  // namespace corvane::update_service
