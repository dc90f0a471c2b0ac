// The install socket in-process: where it may be made, and a fault inside one connection.
#include "updater-service/socket_server.hpp"

#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/update/install_protocol.hpp"
#include "support/test_support.hpp"
#include "updater-service/service_log.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Fixture that gives a test its own data folder, socket path and log under one temporary folder.
// The trusted uid is the uid of the test process, so folders made here pass the ownership check
// until a test changes the uid or the mode.
class SocketServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ServiceEnvironment::production();
    env_.data_dir = temp_ / "data";
    ASSERT_TRUE(prepare_data_dir(env_.data_dir, ::geteuid()));
    env_.socket_path = temp_ / "run" / "v1.sock";
    env_.trusted_uid = ::geteuid();
    env_.user_home = [this](uid_t) { return std::optional<fs::path>(temp_ / "home"); };
    // create_directories is subject to the umask, so the chmod after it sets 0755 explicitly. A
    // umask of 002 would otherwise leave the folder group-writable and could change what the tests
    // see.
    fs::create_directories(temp_ / "run");
    ::chmod((temp_ / "run").c_str(), 0755);
    log_.init(log_path_in(env_.data_dir));
  }
  // The address is zeroed and at most size - 1 bytes are copied, so the path stays NUL-terminated.
  // On a listening Unix socket connect can succeed before accept runs, because the kernel queues
  // the connection.
  UniqueFd connect_client() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, env_.socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  // Sends a request of protocol `v` and reads the reply ("" when none came).
  std::string exchange(int fd, std::uint32_t v) const {
    update::InstallRequest request{v, "cmd-1", "/nowhere/update.deb", "1.4.2", "quillory"};
    EXPECT_TRUE(update::write_frame(fd, update::write_install_request(request), "request"));
    auto reply = update::read_frame(fd);
    return reply ? *reply : std::string();
  }

  TempDir temp_;
  ServiceEnvironment env_;
  ServiceLog log_;
};

TEST_F(SocketServer, TheSocketFolderMustBeTheTrustedUsersAlone) {
  ::chmod((temp_ / "run").c_str(), 0777);
  EXPECT_FALSE(open_service_socket(env_));
  ::chmod((temp_ / "run").c_str(), 0755);
  // The mode is back to 0755 at this point, so the uid is the one thing left that can cause the
  // refusal.
  env_.trusted_uid = ::geteuid() + 1;
  EXPECT_FALSE(open_service_socket(env_));
}

TEST_F(SocketServer, AStaleSocketIsReplacedAndALiveOneIsAnotherInstance) {
  {
    // The inner block bounds the listener's life: it is still open when the second attempt is made
    // and closed before the last one.
    auto first = open_service_socket(env_);
    ASSERT_TRUE(first) << first.error().text;
    struct stat info{};
    ASSERT_EQ(::stat(env_.socket_path.c_str(), &info), 0);
    // The mask drops the file-type bits. Mode 0666 lets other local accounts connect, since
    // connecting to a Unix socket on Linux needs write permission on it.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    auto second = open_service_socket(env_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "another instance holds the socket");
  }
  // The first listener closed, its socket file stays behind and answers nobody.
  ASSERT_TRUE(fs::exists(env_.socket_path));
  EXPECT_TRUE(open_service_socket(env_));
}

TEST_F(SocketServer, AFaultInOneConnectionIsLoggedAndTheNextIsServed) {
  auto listener = open_service_socket(env_);
  ASSERT_TRUE(listener) << listener.error().text;
  std::string first_reply;
  // The client needs its own thread because serve_cycle occupies this one while exchange waits for
  // a reply. The join must come before first_reply is read, or the two threads would race on the
  // string.
  std::thread client([&] {
    const auto fd = connect_client();
    first_reply = exchange(fd.get(), 1);
  });
  const auto faulted =
      serve_cycle(listener->get(), env_, log_, {.after_parse = [] { throw std::runtime_error("boom"); }});
  client.join();
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().text, "serve_panicked");
  EXPECT_EQ(first_reply, "");
  EXPECT_NE(read_file(log_path_in(env_.data_dir)).find("serve_connected panicked (caught): boom"), std::string::npos);

  std::string second_reply;
  // Protocol 2 draws a refusal, which is enough to show that the same listener still answers after
  // the fault, with no install involved.
  std::thread next([&] {
    const auto fd = connect_client();
    second_reply = exchange(fd.get(), 2);
  });
  EXPECT_TRUE(serve_cycle(listener->get(), env_, log_));
  next.join();
  EXPECT_EQ(second_reply, update::write_install_reply(update::refused_reply("unsupported_version")));
}

// A listener that refuses every accept (here: a socket that never listened) would spin the worker;
// each failed accept is followed by a pause, so two cycles take at least the first pause.
TEST_F(SocketServer, AFailingAcceptPausesTheWorkerBeforeTheNextCycle) {
  // accept on a stream socket that never called listen fails at once with EINVAL, so no client is
  // needed to provoke the error.
  const UniqueFd not_listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(not_listening.get(), 0);
  std::mutex installs;
  int cycles = 0;
  const auto started = std::chrono::steady_clock::now();
  // The last argument is the stop condition: its first call yields 1 == 2, false, and its second 2
  // == 2, true.
  pipe_worker(not_listening.get(), env_, log_, installs, [&] { return ++cycles == 2; });
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_NE(read_file(log_path_in(env_.data_dir)).find("pipe serve error: connect_pipe_failed: "), std::string::npos);
}

// A request that carries descriptors is refused and the descriptors do not stay open in the service.
TEST_F(SocketServer, DescriptorsSentAlongARequestAreRefusedAndClosed) {
  auto listener = open_service_socket(env_);
  ASSERT_TRUE(listener) << listener.error().text;
  // The directory iterator holds a descriptor of its own while it counts. Both counts include it,
  // so it cancels out in the comparison.
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  // The baseline is taken with the listener open and no client started, the same state as at the
  // final count.
  const auto before = open_descriptors();
  std::string reply;
  std::thread client([&] {
    const auto fd = connect_client();
    const std::string body = update::write_install_request({1, "cmd-1", "/nowhere/update.deb", "1.4.2", "quillory"});
    std::string frame(4, '\0');
    // The length goes out as four bytes, lowest first: a body of 300 bytes (0x012C) gives 2C 01 00
    // 00.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    frame += body;
    UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec piece{frame.data(), frame.size()};
    // The buffer is read through a cmsghdr pointer, hence the alignment. CMSG_SPACE counts the
    // trailing padding, whereas CMSG_LEN below leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int descriptor = passed.get();
    // memcpy avoids relying on CMSG_DATA being aligned for an int.
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    EXPECT_EQ(::sendmsg(fd.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    passed.reset();
    auto answer = update::read_frame(fd.get());
    reply = answer ? *answer : std::string();
  });
  EXPECT_TRUE(serve_cycle(listener->get(), env_, log_));
  client.join();
  // Client and service share this process, so the count covers both. After the join the client's
  // descriptors are gone, and a passed one that stayed open on the service side would make the
  // count one higher.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(reply, update::write_install_reply(update::refused_reply("caller_pid_unavailable")));
}

// A frame cut off by the caller is logged with the part it was in and how far it came.
TEST_F(SocketServer, AFrameCutOffIsLoggedWithItsStageAndProgress) {
  auto listener = open_service_socket(env_);
  ASSERT_TRUE(listener) << listener.error().text;
  // The length prefix is four bytes. The first case sends two of them, giving 2/4. The second
  // announces 0x0a = 10 bytes and sends the five of {"v":, giving 5/10. The explicit lengths keep
  // the NUL bytes, at which a plain literal would end.
  const struct {
    std::string sent;
    std::string line;
  } cases[] = {
      {std::string("\x0a\x00", 2), "request read failed stage=header: pipe_read_failed got=2/4 eof"},
      {std::string("\x0a\x00\x00\x00", 4) + "{\"v\":", "request read failed stage=body: pipe_read_failed got=5/10 eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The descriptor closes when the lambda returns, and that is the eof the service meets in the
    // middle of the frame.
    std::thread client([&] {
      const auto fd = connect_client();
      EXPECT_EQ(::send(fd.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    });
    // A cut-off request still counts as a served cycle, unlike the thrown fault above, which comes
    // back as an error.
    EXPECT_TRUE(serve_cycle(listener->get(), env_, log_));
    client.join();
    EXPECT_NE(read_file(log_path_in(env_.data_dir)).find(c.line), std::string::npos);
  }
}

TEST(FaultMessage, TheMessageOrUnknownPanic) {
  EXPECT_EQ(fault_message(std::make_exception_ptr(std::runtime_error("lost"))), "lost");
  // An int is not a std::exception and has no message to take, so the fixed text is used.
  EXPECT_EQ(fault_message(std::make_exception_ptr(42)), "unknown panic");
}

}  // namespace
}  // namespace corvane::update_service
