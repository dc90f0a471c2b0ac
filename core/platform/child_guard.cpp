#include "core/platform/child_guard.hpp"

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/logging/logging.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::platform {

namespace {

const logging::Logger kGuardLog{"corvane_core::procutil"};

void log_guard_kill(const std::string& label, const Child& child, std::chrono::milliseconds grace) {
  kGuardLog.warn("procutil: {} 的进程 {}（pid {}）在 SIGINT 后 {} ms 内未退出，已强制结束（在写片段可能缺索引）",
                 label.empty() ? std::string("子进程") : label, child.program(), child.pid(), grace.count());
}

// Whether the running child holds a file below `folder` open (its /proc/<pid>/fd links). The pid
// is our unreaped child's, so it names no other process.
bool holds_files_below(const Child& child, const std::filesystem::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  const std::filesystem::path fds = std::filesystem::path("/proc") / std::to_string(child.pid()) / "fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && target.string().starts_with(prefix)) return true;
  }
  return false;
}

// After the first SIGINT: waits up to `grace` for the end, sending the second SIGINT once the child
// has closed its output files. Blocking; none when the child still runs after the grace.
std::optional<ExitStatus> finish_within(Child& child, std::chrono::milliseconds grace,
                                        const std::optional<std::filesystem::path>& output_folder) {
  constexpr std::chrono::milliseconds kSlice{100};
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool second_sent = !output_folder;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ended = child.wait_for(std::clamp(left, std::chrono::milliseconds{0}, kSlice));
    if (!ended) return std::nullopt;
    if (*ended) return *ended;
    if (left <= kSlice) return std::nullopt;
    if (!second_sent && !holds_files_below(child, *output_folder)) {
      (void)child.signal(SIGINT);
      second_sent = true;
    }
  }
}

}  // namespace

GracefulChild::GracefulChild(Child child, std::chrono::milliseconds grace, std::string label,
                             std::optional<std::filesystem::path> output_folder)
    : child_(std::move(child)), grace_(grace), label_(std::move(label)), output_folder_(std::move(output_folder)) {}

GracefulChild& GracefulChild::operator=(GracefulChild&& other) noexcept {
  if (this != &other) {
    let_go();
    child_ = std::move(other.child_);
    other.child_.reset();
    grace_ = other.grace_;
    label_ = std::move(other.label_);
    output_folder_ = std::move(other.output_folder_);
  }
  return *this;
}

GracefulChild::~GracefulChild() { let_go(); }

void GracefulChild::let_go() noexcept {
  if (!child_) return;
  (void)child_->signal(SIGINT);
  auto held = std::make_shared<Child>(std::move(*child_));
  child_.reset();
  const auto grace = grace_;
  boost::asio::post(runtime::blocking_pool(), [held, grace, label = label_, folder = output_folder_] {
    if (!finish_within(*held, grace, folder)) log_guard_kill(label, *held, grace);
    // The child's destructor kills its group (nothing once it has ended) and reaps it.
  });
}

boost::asio::awaitable<Result<ExitStatus>> GracefulChild::stop() {
  if (!child_) co_return fail("no child process");
  (void)child_->signal(SIGINT);
  const std::optional<ExitStatus> ended =
      co_await runtime::run_blocking([&] { return finish_within(*child_, grace_, output_folder_); });
  if (ended) {
    child_.reset();
    co_return *ended;
  }
  log_guard_kill(label_, *child_, grace_);
  (void)child_->kill_tree(SIGKILL);
  auto reaped = co_await child_->async_wait_for(kDefaultTimeout);
  child_.reset();  // reaps for certain if the wait above did not
  if (!reaped) co_return std::unexpected(reaped.error());
  if (!*reaped) co_return fail("child did not end after SIGKILL");
  co_return **reaped;
}

Child GracefulChild::release() {
  Child out = std::move(*child_);
  child_.reset();
  return out;
}

}  // namespace corvane::platform
