#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace corvane::testing {

// Polls `done` until it holds or `limit` passes; for effects that other threads or processes bring
// about, never for timing. The limit is generous: a loaded machine must not fail it.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether the process is gone (reaped, not merely ended) within 60 s.
inline bool process_gone(std::uint32_t pid) {
  return eventually([&] { return !std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid)); });
}

}  // namespace corvane::testing
