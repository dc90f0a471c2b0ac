#pragma once
// Recorded segments for the grab tests: a real 3 s clip made once by Debian ffmpeg, placed as the
// segment that starts at 11:58:00 (closed at 11:58:03, long before the world's 12:00:00), and the
// offsets of the grabs the fake ffmpeg saw.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/fake_ffmpeg.hpp"
#include "tests/support/ffmpeg_segments.hpp"
#include "tests/unit/lumetra/segment_support.hpp"

namespace corvane::lumetra::testing_support {

// 320x240 at 10 frames a second, 3 s of H.264.
inline void make_test_clip(const std::filesystem::path& file) {
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-t", "3", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p", file.string()});
}

inline void place_recorded_segment(const std::filesystem::path& folder, const std::filesystem::path& clip) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path segment = folder / segment_name(at("11:58:00"));
  std::filesystem::copy_file(clip, segment);
  set_modified(segment, at("11:58:03"));
}

// The "-ss" values of the grabs (runs with "-frames:v") started so far, in order.
inline std::vector<std::string> grab_offsets(const testing::FakeFfmpeg& fake) {
  std::vector<std::string> out;
  for (const std::string& start : fake.starts()) {
    if (start.find("-frames:v") == std::string::npos) continue;
    const auto at_ss = start.find("-ss ");
    out.push_back(start.substr(at_ss + 4, start.find(' ', at_ss + 4) - at_ss - 4));
  }
  return out;
}

}  // namespace corvane::lumetra::testing_support
