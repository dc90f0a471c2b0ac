#pragma once
// Shared by the scale engine, preview and discovery tests: socat pseudo-terminal pairs, a thread-safe
// fake HID scale and bounded waits.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/devices/scale/scale.hpp"
#include "core/devices/scale/scale_engine.hpp"
#include "core/platform/process.hpp"
#include "tests/fakes/fake_hid_backend.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace scale_test {

using namespace std::chrono_literals;
using corvane::Result;

// Polls `done` until it holds or `limit` passes; the result of the last look.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Threads of this process whose name starts with `prefix`.
inline int threads_named(std::string_view prefix) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto name = corvane::testing::read_file(task.path() / "comm");
    if (name.starts_with(prefix)) ++count;
  }
  return count;
}

// A socat pair of pseudo-terminals: the engine opens `near`, the test talks on the far end.
class PtyPair {
 public:
  PtyPair() {
    corvane::platform::Command command;
    command.program = "socat";
    command.args = {"-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"};
    command.std_err = corvane::platform::Output::pipe();
    auto child = corvane::platform::spawn(command);
    if (!child) {
      ADD_FAILURE() << child.error().text;
      return;
    }
    child_ = std::move(*child);
    // socat logs to this pipe while it runs: it stays open as long as socat does.
    log_ = child_.take_stderr_pipe();
    std::string text;
    const std::regex pty_line("PTY is (/dev/pts/[0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<std::string> paths;
    while (paths.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{log_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const auto n = ::read(log_.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      paths.clear();
      for (std::sregex_iterator it(text.begin(), text.end(), pty_line), end; it != end; ++it) {
        paths.push_back((*it)[1]);
      }
    }
    if (paths.size() < 2) {
      ADD_FAILURE() << "socat printed no pty pair: " << text;
      return;
    }
    near = paths[0];
    far_path = paths[1];
    far_.reset(::open(far_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!far_) ADD_FAILURE() << "cannot open " << far_path;
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::write(far_.get(), bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        pollfd p{far_.get(), POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
  }

  // What arrived on the far end within `limit` (empty when nothing).
  std::string read(std::chrono::milliseconds limit) {
    pollfd p{far_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buf[256];
    const auto n = ::read(far_.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  std::string near;
  std::string far_path;

 private:
  corvane::platform::Child child_;
  corvane::UniqueFd log_;
  corvane::UniqueFd far_;
};

inline corvane::config::ScaleEntry serial_entry(std::string device_id, std::string port, std::string protocol = "") {
  corvane::config::ScaleEntry entry;
  entry.device_id = std::move(device_id);
  entry.name = "test scale";
  entry.port = std::move(port);
  entry.protocol = std::move(protocol);
  return entry;
}

// Receives every event a subscription has so far, waiting (bounded) until `until` holds for the list.
inline std::vector<corvane::devices::ScaleEvent> collect_events(
    corvane::devices::ScaleSubscription& subscription,
    const std::function<bool(const std::vector<corvane::devices::ScaleEvent>&)>& until,
    std::chrono::milliseconds limit = 30s) {
  std::vector<corvane::devices::ScaleEvent> events;
  wait_until(
      [&] {
        for (;;) {
          auto next = subscription.receiver().try_recv();
          if (!next) break;
          events.push_back(std::move(*next));
        }
        return until(events);
      },
      limit);
  return events;
}

inline bool has_reading(const std::vector<corvane::devices::ScaleEvent>& events, double grams) {
  for (const auto& e : events) {
    if (e.kind == corvane::devices::ScaleEvent::Kind::Reading && std::abs(e.reading.weight_g - grams) < 1e-6)
      return true;
  }
  return false;
}

// A HID scale whose reports the test hands in while the reader thread reads; an empty queue reads as a
// time-out after a short wait.
class FakeHidScale {
 public:
  FakeHidScale() : backend(20ms) {
    corvane::devices::HidDeviceInfo info;
    info.path = "/dev/hidraw-fake";
    info.vendor_id = 0x1a2b;
    info.product_id = 0x00c3;
    info.serial_number = "SN1";
    info.usage_page = corvane::devices::kScaleUsagePage;
    backend.devices.push_back(info);
  }

  void push(Result<std::vector<std::uint8_t>> report) { backend.push(std::move(report)); }
  bool drained() { return backend.drained(); }
  int empty_reads() { return backend.empty_reads(); }
  // Waits until the queue is read and then `count` reads timed out.
  bool idle_for(int count) {
    if (!wait_until([&] { return drained(); })) return false;
    const int before = empty_reads();
    return wait_until([&] { return empty_reads() >= before + count; });
  }

  corvane::testing::FakeHidBackend backend;
};

// A HID POS report: stable (status 4) or in motion (3), grams, exponent 0.
inline std::vector<std::uint8_t> pos_report_g(std::int16_t grams, bool stable = true) {
  const auto raw = static_cast<std::uint16_t>(grams);
  return {static_cast<std::uint8_t>(stable ? 4 : 3), 3, static_cast<std::uint8_t>(raw & 0xFF),
          static_cast<std::uint8_t>(raw >> 8),       0, 0};
}

// Every test ends with no reader or preview thread left, so none outlives the fakes it reads.
class ScaleThreadsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(wait_until([] { return threads_named("scale-") == 0; }, 30s)) << "a scale thread is still running";
  }
};

// A process holding the port's flock until it is killed.
struct LockHolder {
  explicit LockHolder(const std::string& path) {
    corvane::platform::Command command;
    command.program = corvane::testing::kPython;
    command.args = {"-c",
                    "import fcntl, os, sys, time\n"
                    "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                    "os.write(1, b'locked\\n')\n"
                    "time.sleep(60)\n",
                    path};
    command.std_out = corvane::platform::Output::pipe();
    auto spawned = corvane::platform::spawn(command);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().text;
      return;
    }
    child = std::move(*spawned);
    // Kept open while the holder lives: a write into a closed pipe would kill it and free the lock.
    out = child.take_stdout_pipe();
    pollfd p{out.get(), POLLIN, 0};
    char buf[16] = {};
    if (::poll(&p, 1, 30'000) <= 0 || ::read(out.get(), buf, sizeof buf) <= 0) ADD_FAILURE() << "lock holder silent";
  }
  corvane::platform::Child child;
  corvane::UniqueFd out;
};

}  // namespace scale_test
