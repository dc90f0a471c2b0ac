#include "core/platform/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

namespace corvane::platform {
namespace {

constexpr std::string_view kRaise = "raise";

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return failf("单实例套接字路径过长: {}", text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Sends "raise" to the holder; false when nobody takes it.
bool send_raise(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::send(fd.get(), kRaise.data(), kRaise.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRaise.size());
}

}  // namespace

Result<std::filesystem::path> runtime_folder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') {
    struct stat st{};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return std::filesystem::path(dir);
  }
  std::filesystem::path folder = fmt::format("/tmp/corvane-{}", ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failf("创建运行目录失败 {}: {}", folder.string(), std::strerror(errno));
  }
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return failf("运行目录不可用（不属于本用户或权限过宽）: {}", folder.string());
  }
  return folder;
}

SingleInstance::SingleInstance(UniqueFd lock, UniqueFd listen, std::filesystem::path socket_path)
    : lock_(std::move(lock)), listen_(std::move(listen)), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                std::string_view identifier,
                                                                std::chrono::milliseconds raise_wait) {
  const auto lock_path = folder / fmt::format("{}.lock", identifier);
  const auto socket_path = folder / fmt::format("{}.sock", identifier);
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return failf("打开单实例锁失败 {}: {}", lock_path.string(), std::strerror(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return failf("单实例锁失败: {}", std::strerror(errno));
    // The holder may still be on its way to listening.
    const auto end = std::chrono::steady_clock::now() + raise_wait;
    while (true) {
      if (send_raise(*addr)) return std::unique_ptr<SingleInstance>();
      if (std::chrono::steady_clock::now() >= end) return fail("正在运行的实例没有应答唤起请求");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // We hold the lock, so a socket file left here is stale.
  ::unlink(socket_path.c_str());
  UniqueFd listen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen) return failf("创建单实例套接字失败: {}", std::strerror(errno));
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listen.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old_mask);
  if (bound != 0) return failf("绑定单实例套接字失败 {}: {}", socket_path.string(), std::strerror(errno));
  if (::listen(listen.get(), 8) != 0) return failf("监听单实例套接字失败: {}", std::strerror(errno));
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), std::move(listen), socket_path));
}

bool SingleInstance::take_requests() {
  bool raise = false;
  while (true) {
    UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return raise;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    // A short wait for the five bytes; a silent peer is dropped.
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (got.size() < kRaise.size() + 1) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{conn.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16];
      const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got == kRaise) raise = true;
  }
}

}  // namespace corvane::platform
