#pragma once
// Segment folders for the tests: files of a given size and last-write time, named after a start
// instant. Start instants are read as UTC wall times, so callers that name files this way set TZ
// to UTC.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "core/base/clock.hpp"
#include "core/base/instant.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::lumetra::testing_support {

// 2024-05-01 at "HH:MM:SS" (optionally with a fraction), UTC.
inline WallTime at(const std::string& time_of_day) {
  auto parsed = parse_rfc3339("2024-05-01T" + time_of_day + "Z");
  if (!parsed) throw std::runtime_error("bad test time " + time_of_day);
  return *parsed;
}

// "seg-YYYYMMDDTHHMMSS.mp4" of a whole-second UTC instant.
inline std::string segment_name(WallTime start) {
  const std::string text = format_rfc3339(start);  // 2024-05-01T10:00:00Z
  return fmt::format("seg-{}{}{}T{}{}{}.mp4", text.substr(0, 4), text.substr(5, 2), text.substr(8, 2),
                     text.substr(11, 2), text.substr(14, 2), text.substr(17, 2));
}

inline void set_modified(const std::filesystem::path& path, WallTime modified) {
  const auto ns = modified.time_since_epoch().count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed on " + path.string());
  }
}

// Writes `size` bytes to folder/<segment name of start> and sets its last write; returns the path.
inline std::filesystem::path write_segment(const std::filesystem::path& folder, WallTime start, std::uint64_t size,
                                           WallTime modified) {
  std::filesystem::create_directories(folder);
  const auto path = folder / segment_name(start);
  testing::write_file(path, std::string(size, 'v'));
  set_modified(path, modified);
  return path;
}

// write_segment with a sparse file of `size` bytes (truncate), for sizes no test could write.
inline std::filesystem::path sparse_segment(const std::filesystem::path& folder, WallTime start, std::uint64_t size,
                                            WallTime modified) {
  const auto path = write_segment(folder, start, 0, modified);
  std::filesystem::resize_file(path, size);
  set_modified(path, modified);
  return path;
}

}  // namespace corvane::lumetra::testing_support
