#include "core/lumetra/segments/segment_tail.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string_view>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/unique_fd.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/platform/process.hpp"

namespace corvane::lumetra {

namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

std::uint64_t big_endian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::optional<Mp4Layout> read_mp4_layout(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  Mp4Layout layout;
  std::uint64_t offset = 0;
  while (size - offset >= 8) {
    std::array<unsigned char, 16> header{};
    const ssize_t got = ::pread(fd.get(), header.data(), header.size(), static_cast<off_t>(offset));
    if (got < 8) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(header.data() + 4), 4);
    std::uint64_t length = big_endian(header.data(), 4);
    std::uint64_t header_length = 8;
    if (length == 1) {
      if (got < 16) break;  // a 64-bit length cut off by the end of the file
      length = big_endian(header.data() + 8, 8);
      header_length = 16;
    } else if (length == 0) {
      length = size - offset;  // the box runs to the end of the file
    }
    if (offset == 0) layout.typed = type == "ftyp";
    if (length < header_length) break;  // not a box: nothing after it can be trusted
    const bool whole = length <= size - offset;
    if (type == "mdat") {
      const std::uint64_t present = whole ? length : size - offset;
      if (present > header_length) layout.media_bytes += present - header_length;
    }
    if (whole && (type == "moov" || type == "moof")) layout.indexed = true;
    if (!whole) break;
    offset += length;
  }
  return layout;
}

bool held_by_capture_child(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return platform::files_open_in_capture_processes().contains(platform::FileId{st.st_dev, st.st_ino});
}

namespace {

// The file's bytes, or none when it cannot be read whole.
std::optional<std::string> tail_read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::uint64_t tail_be(std::string_view bytes, std::size_t at, std::size_t count) {
  return big_endian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
}

// The top-level box `type`: its payload (cut off at the end of the file), or none.
std::optional<std::string_view> tail_top_level_payload(std::string_view file, std::string_view type) {
  std::size_t offset = 0;
  while (file.size() - offset >= 8) {
    std::uint64_t length = tail_be(file, offset, 4);
    std::size_t header = 8;
    if (length == 1) {
      if (file.size() - offset < 16) return std::nullopt;
      length = tail_be(file, offset + 8, 8);
      header = 16;
    } else if (length == 0) {
      length = file.size() - offset;
    }
    if (length < header) return std::nullopt;
    const std::size_t present = static_cast<std::size_t>(std::min<std::uint64_t>(length, file.size() - offset));
    if (file.substr(offset + 4, 4) == type) return file.substr(offset + header, present - header);
    if (length > file.size() - offset) return std::nullopt;
    offset += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

// The payload of the first box `type` anywhere inside `within` (found by its name, checked by its
// length), or none.
std::optional<std::string_view> tail_nested_payload(std::string_view within, std::string_view type) {
  for (std::size_t at = within.find(type); at != std::string_view::npos; at = within.find(type, at + 1)) {
    if (at < 4) continue;
    const std::uint64_t length = tail_be(within, at - 4, 4);
    if (length < 8 || length > within.size() - (at - 4)) continue;
    return within.substr(at + 4, static_cast<std::size_t>(length) - 8);
  }
  return std::nullopt;
}

// The H.264 parameter sets of an "avcC" record, each without a start code.
std::vector<std::string_view> tail_parameter_sets(std::string_view avcc) {
  std::vector<std::string_view> sets;
  if (avcc.size() < 7) return sets;
  std::size_t at = 6;
  const auto take = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (avcc.size() - at < 2) return false;
      const std::size_t n = static_cast<std::size_t>(tail_be(avcc, at, 2));
      if (avcc.size() - at - 2 < n) return false;
      sets.push_back(avcc.substr(at + 2, n));
      at += 2 + n;
    }
    return true;
  };
  if (!take(static_cast<unsigned char>(avcc[5]) & 0x1f) || avcc.size() - at < 1) return sets;
  const std::size_t pps = static_cast<unsigned char>(avcc[at]);
  ++at;
  take(pps);
  return sets;
}

// Frames per second of a closed segment's first track: its time scale over its first sample
// duration; none when its index does not say.
std::optional<double> tail_frame_rate_of(std::string_view moov) {
  const auto mdhd = tail_nested_payload(moov, "mdhd");
  const auto stts = tail_nested_payload(moov, "stts");
  if (!mdhd || !stts || mdhd->size() < 24 || stts->size() < 16) return std::nullopt;
  const bool wide = (*mdhd)[0] == 1;
  const std::size_t scale_at = wide ? 20 : 12;
  if (mdhd->size() < scale_at + 4) return std::nullopt;
  const double scale = static_cast<double>(tail_be(*mdhd, scale_at, 4));
  const double delta = static_cast<double>(tail_be(*stts, 12, 4));
  if (scale <= 0 || delta <= 0) return std::nullopt;
  const double rate = scale / delta;
  if (rate < 1 || rate > 240) return std::nullopt;
  return rate;
}

constexpr std::string_view kTailStartCode{"\0\0\0\1", 4};

}  // namespace

bool recover_unfinished_segment(const fs::path& path, const fs::path& ffmpeg,
                                const std::optional<fs::path>& reference) {
  const std::optional<std::string> file = tail_read_whole(path);
  if (!file) return false;
  const auto mdat = tail_top_level_payload(*file, "mdat");
  if (!mdat) return false;

  // The samples: NAL units with 4-byte lengths, as ffmpeg's MP4 muxer writes H.264; the walk ends
  // at the first that does not read as one (the cut-off end of the file).
  std::string annexb;
  bool has_sps = false;
  bool has_pps = false;
  std::size_t frames = 0;
  for (std::size_t at = 0; mdat->size() - at >= 5;) {
    const std::size_t n = static_cast<std::size_t>(tail_be(*mdat, at, 4));
    if (n == 0 || n > mdat->size() - at - 4) break;
    const unsigned char head = static_cast<unsigned char>((*mdat)[at + 4]);
    const unsigned type = head & 0x1f;
    if ((head & 0x80) != 0 || type == 0 || type > 23) break;
    has_sps = has_sps || type == 7;
    has_pps = has_pps || type == 8;
    if (type == 1 || type == 5) ++frames;
    annexb.append(kTailStartCode);
    annexb.append(mdat->substr(at + 4, n));
    at += 4 + n;
  }
  if (frames == 0) return false;

  // Without a closed segment to read it from, the rate is what the file's own span says: its frames
  // over the time from its start (in its name) to its last write.
  double rate = 10;
  struct stat st{};
  const std::optional<WallTime> began = parse_segment_time(path.filename().string());
  if (began && ::stat(path.c_str(), &st) == 0) {
    const double span = std::chrono::duration<double>(wall_time_of(st.st_mtim) - *began).count();
    if (span >= 1) rate = std::clamp(static_cast<double>(frames) / span, 1.0, 120.0);
  }
  std::string header;
  if (reference) {
    if (const std::optional<std::string> closed = tail_read_whole(*reference)) {
      if (const auto moov = tail_top_level_payload(*closed, "moov")) {
        if (const auto found = tail_frame_rate_of(*moov)) rate = *found;
        if (!(has_sps && has_pps)) {
          if (const auto avcc = tail_nested_payload(*moov, "avcC")) {
            for (std::string_view set : tail_parameter_sets(*avcc)) {
              header.append(kTailStartCode);
              header.append(set);
            }
          }
        }
      }
    }
  }
  if (!(has_sps && has_pps) && header.empty()) return false;

  // Beside the segment (one file system for the rename), under names no listing takes for one.
  const fs::path raw = path.parent_path() / ("." + path.filename().string() + ".recover.h264");
  const fs::path rebuilt = path.parent_path() / ("." + path.filename().string() + ".recover.mp4");
  std::error_code ignored;
  {
    std::ofstream out(raw, std::ios::binary | std::ios::trunc);
    out << header << annexb;
    if (!out.flush()) {
      fs::remove(raw, ignored);
      return false;
    }
  }
  platform::Command command;
  command.program = ffmpeg.string();
  command.args = {
      "-hide_banner",          "-loglevel", "error",      "-y",   "-fflags", "+genpts", "-f",   "h264", "-framerate",
      fmt::format("{}", rate), "-i",        raw.string(), "-map", "0:v",     "-c",      "copy", "-f",   "mp4",
      rebuilt.string()};
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::capture(16 * 1024);
  const auto run = platform::run(command, std::chrono::seconds{60});
  fs::remove(raw, ignored);
  const std::optional<Mp4Layout> layout = read_mp4_layout(rebuilt);
  if (!run || !run->success() || !layout || !layout->indexed || layout->media_bytes == 0) {
    fs::remove(rebuilt, ignored);
    return false;
  }
  if (::rename(rebuilt.c_str(), path.c_str()) != 0) {
    fs::remove(rebuilt, ignored);
    return false;
  }
  return true;
}

TailOutcome settle_unfinished_tails(const fs::path& folder, const std::optional<fs::path>& ffmpeg) {
  constexpr std::size_t kLooked = 2;
  std::vector<SegmentFile> listed;
  // A prefix keeps the listing to this folder (other cameras' folders may lie below it).
  collect_segment_files(folder, std::string{}, listed);
  const auto newer = [](const SegmentFile& a, const SegmentFile& b) {
    return std::tie(a.start, a.name) > std::tie(b.start, b.name);
  };
  std::sort(listed.begin(), listed.end(), newer);
  // The parameter sets and the frame rate of a rebuild come from the newest closed segment.
  std::optional<fs::path> reference;
  for (const SegmentFile& file : listed) {
    const std::optional<Mp4Layout> layout = read_mp4_layout(file.path);
    if (layout && layout->indexed && layout->media_bytes > 0) {
      reference = file.path;
      break;
    }
  }

  TailOutcome outcome;
  const std::size_t looked = std::min(kLooked, listed.size());
  for (std::size_t i = 0; i < looked; ++i) {
    const SegmentFile& file = listed[i];
    const std::optional<Mp4Layout> layout = read_mp4_layout(file.path);
    if (!layout || !layout->typed || layout->indexed) continue;
    // A child still writing it has simply not reached the end of the segment yet.
    if (held_by_capture_child(file.path)) continue;
    std::string name = file.path.filename().string();
    if (layout->media_bytes == 0) {
      if (::unlink(file.path.c_str()) != 0) continue;
      kLog.warn("lumetra: 删除未收尾的片段 {}（{} 字节，其中画面数据 {} 字节；采集进程中途被终止，文件缺索引无法播放）",
                name, file.size, layout->media_bytes);
      outcome.removed.push_back(std::move(name));
      continue;
    }
    if (ffmpeg && recover_unfinished_segment(file.path, *ffmpeg, reference)) {
      const std::uint64_t size = read_mp4_layout(file.path).value_or(Mp4Layout{}).media_bytes;
      kLog.warn(
          "lumetra: 未收尾的片段 {} 已由其中的画面重建索引（原 {} 字节，画面数据 {} 字节；采集进程中途被终止或断电）",
          name, file.size, size);
      outcome.recovered.push_back(std::move(name));
      continue;
    }
    fs::path aside = file.path;
    aside += std::string(kUnfinishedSuffix);
    if (::rename(file.path.c_str(), aside.c_str()) != 0) continue;
    kLog.warn("lumetra: 未收尾的片段 {} 无法重建索引，已原样保留为 {}（{} 字节，其中画面数据 {} 字节）", name,
              aside.filename().string(), file.size, layout->media_bytes);
    outcome.kept_aside.push_back(std::move(name));
  }
  return outcome;
}

}  // namespace corvane::lumetra
