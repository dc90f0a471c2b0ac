#pragma once
// Shared by the result dispatch and re-dispatch tests: UTC times, stub programs first on PATH and
// bounded waits.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "core/base/clock.hpp"
#include "tests/support/test_support.hpp"

namespace dispatch_test {

using namespace std::chrono_literals;

inline corvane::WallTime utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
  const std::chrono::sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return corvane::WallTime{date + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                           std::chrono::seconds{second}};
}

// Polls `done` until it holds or `limit` passes (generous: the machine may be loaded).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A folder of stub programs, put first on PATH (or as the whole PATH) while the object lives.
class StubPath {
 public:
  explicit StubPath(bool keep_system_path = true) {
    std::filesystem::create_directories(folder_);
    const char* old = std::getenv("PATH");
    std::string path = folder_.string();
    if (keep_system_path) path += ":" + std::string(old != nullptr ? old : "/usr/bin:/bin");
    env_ = std::make_unique<corvane::testing::ScopedEnv>("PATH", path.c_str());
  }

  // A shell script named `name` in the folder.
  void add(const std::string& name, const std::string& script) {
    const auto path = folder_ / name;
    corvane::testing::write_file(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }

  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

 private:
  corvane::testing::TempDir dir_;
  std::filesystem::path folder_ = dir_ / "bin";
  std::unique_ptr<corvane::testing::ScopedEnv> env_;
};

}  // namespace dispatch_test
