// The /proc/net/tcp{,6} reader, the family name check and the port owner lookup on live sockets.
#include "core/platform/port_owner.hpp"

#include <csignal>
#include <filesystem>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::platform;

namespace {

constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:4813 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 0100007F:4813 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0 100 0 0 10 0\n"
    "   2: 0100007F:4813 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 333 1 0 100 0 0 10 0\n"
    "   3: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 444 1 0 100 0 0 10 0\n"
    "   4: garbage\n";

constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:4813 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 555 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     7        0 666 1 0 100 0 0 10 0\n";

TEST(PortOwner, ProcNetTcpRows) {
  const auto rows = parse_proc_net_tcp(kTcp, false);
  ASSERT_EQ(rows.size(), 3u);  // the connected row and the garbage are skipped
  EXPECT_EQ(rows[0].local_address, "0.0.0.0");
  EXPECT_EQ(rows[0].port, 18451);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 111u);
  EXPECT_EQ(rows[1].local_address, "127.0.0.1");
  EXPECT_EQ(rows[2].port, 80);

  const auto rows6 = parse_proc_net_tcp(kTcp6, true);
  ASSERT_EQ(rows6.size(), 2u);
  // The IPv6 wildcard keeps its raw 32 digits, while the mapped address below becomes dotted, the
  // same text an IPv4 row gives.
  EXPECT_EQ(rows6[0].local_address, "00000000000000000000000000000000");
  EXPECT_EQ(rows6[1].local_address, "127.0.0.1");
  EXPECT_EQ(rows6[1].port, 8080);
  EXPECT_EQ(rows6[1].uid, 7u);

  // 127.0.0.1 wins over an earlier wildcard row; otherwise the first row of the port.
  EXPECT_EQ(pick_listen_row(rows, 18451)->inode, 222u);
  // This table has no loopback row for 18451, so the wildcard row is taken.
  EXPECT_EQ(pick_listen_row(rows6, 18451)->inode, 555u);
  // Joins both tables: 8080 is found just in the IPv6 part, and port 9 in neither, which gives no
  // row.
  auto both = rows;
  both.insert(both.end(), rows6.begin(), rows6.end());
  EXPECT_EQ(pick_listen_row(both, 8080)->inode, 666u);
  EXPECT_EQ(pick_listen_row(both, 9), std::nullopt);
}

TEST(PortOwner, FamilyExecutables) {
  // Both kinds of slash separate folders, case is ignored and a trailing .exe is optional, but the
  // rest of the file name must match whole: corvane-setup fails. A family name in a folder does
  // not count, so a path ending in a slash has an empty name and fails.
  const std::pair<const char*, bool> cases[] = {
      {R"(C:\Program Files\Quillory Corvane\QUILLORY CORVANE.EXE)", true},
      {R"(C:\x\corvane-setup.exe)", false},
      {"/opt/corvane/corvane", true},
      {"/usr/bin/quillory_corvane", true},
      {"Tavrin Lodestry.exe", true},
      {"quessel hub", true},
      {"/opt/Ombrak Corvane.EXE", true},
      {"/usr/bin/python3", false},
      {"/usr/bin/corvane/", false},
      {"", false},
  };
  for (const auto& [path, family] : cases) EXPECT_EQ(is_hub_family_exe(path), family) << path;
}

TEST(PortOwner, LooksUpTheListeningProcess) {
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back; a fixed number could clash with another program.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  // Bound but not listening: nobody owns the port yet.
  PortOwnerInfo nobody = tcp_port_owner(port);
  EXPECT_EQ(nobody.kind, OwnerKind::kUnknown);
  EXPECT_EQ(nobody.pid, std::nullopt);
  EXPECT_EQ(nobody.name, std::nullopt);

  ASSERT_EQ(::listen(fd, 1), 0);
  // The lookup must come before the close, since the row disappears with the listening socket.
  const PortOwnerInfo owner = tcp_port_owner(port);
  ::close(fd);
  // The test binary is not a family program, but its name can be read, hence foreign and named.
  EXPECT_EQ(owner.kind, OwnerKind::kForeignNamed);
  EXPECT_EQ(owner.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(owner.name, "test_platform");
  EXPECT_EQ(owner.path, std::filesystem::read_symlink("/proc/self/exe").string());
  // Pids are reused, so the start time is what ties the pid to this one process.
  EXPECT_EQ(owner.start_time, process_start_time(::getpid()));
  EXPECT_TRUE(owner.start_time.has_value());
  EXPECT_EQ(owner.uid, ::getuid());
  EXPECT_EQ(owner.comm, "test_platform");
}

TEST(PortOwner, CloseRequestRefusesAProcessThatIsNotAFamilyProgram) {
  // Our own process: not a family executable, so no signal (the test would die of SIGTERM).
  EXPECT_FALSE(close_process_windows(static_cast<std::uint32_t>(::getpid()), *process_start_time(::getpid())));
  // To kill(), pid 0 means the caller's whole process group, so it must be refused.
  EXPECT_FALSE(close_process_windows(0, 0));
}

}  // namespace

namespace {

TEST(PortOwner, CloseRequestChecksTheStartTimeBeforeSignalling) {
  corvane::testing::TempDir dir;
  const auto program = dir.path() / "quillory_corvane";
  // The interpreter is copied, not linked, because /proc/<pid>/exe resolves links and would show
  // Python's own name.
  std::filesystem::copy_file(corvane::testing::kPython, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Command command;
  command.program = program.string();
  command.args = {"-c", "import time; time.sleep(60)"};
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error().text;
  const auto pid = static_cast<std::uint32_t>(child->pid());
  std::optional<std::uint64_t> start;
  // The exec may not have happened yet.
  ASSERT_TRUE(corvane::testing::eventually([&] {
    // With an error code a failed read gives an empty path instead of throwing; that is no family
    // name, so the wait goes on.
    std::error_code error;
    return is_hub_family_exe(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error).string());
  })) << "the child never ran the copied program";
  start = process_start_time(child->pid());
  ASSERT_TRUE(start);

  // The refused call comes first because the accepted one ends the child.
  EXPECT_FALSE(close_process_windows(pid, *start + 1));  // another process behind the same pid
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(close_process_windows(pid, *start));
  const auto status = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status && *status);
  // The child has no SIGTERM handler, so its status carries the signal itself.
  EXPECT_EQ((*status)->signal, SIGTERM);
}

}  // namespace

namespace {

// The verified kill: only a process of our user with the given command name and start time.
TEST(PortOwner, KillOwnProcessChecksNameAndStartTime) {
  Command command;
  command.program = "sleep";
  command.args = {"60"};
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error().text;
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // The exec may not have happened yet.
  ASSERT_TRUE(corvane::testing::eventually([&] { return process_comm(child->pid()) == "sleep"; }))
      << "the child never ran sleep";
  const auto start = process_start_time(child->pid());
  ASSERT_TRUE(start);

  // Each refused call has one wrong value, name or start time, with the other correct, so each
  // check is proved alone.
  EXPECT_FALSE(kill_own_process(pid, "mediamtx", *start, 1000));   // another program
  EXPECT_FALSE(kill_own_process(pid, "sleep", *start + 1, 1000));  // another process behind the pid
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(kill_own_process(pid, "sleep", *start, 10'000));
  const auto status = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  // Pid 0 is refused here too; SIGKILL sent to it would take the test's own group down.
  EXPECT_FALSE(kill_own_process(0, "sleep", 0, 0));
}

}  // namespace
