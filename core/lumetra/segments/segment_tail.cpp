#include "core/lumetra/segments/segment_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/platform/capture_registry.hpp"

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
  struct stat st {};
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return platform::files_open_in_capture_processes().contains(platform::FileId{st.st_dev, st.st_ino});
}

std::vector<std::string> remove_unfinished_tails(const fs::path& folder) {
  constexpr std::size_t kLooked = 2;
  std::vector<SegmentFile> listed;
  // A prefix keeps the listing to this folder (other cameras' folders may lie below it).
  collect_segment_files(folder, std::string{}, listed);
  const auto newer = [](const SegmentFile& a, const SegmentFile& b) {
    return std::tie(a.start, a.name) > std::tie(b.start, b.name);
  };
  const std::size_t looked = std::min(kLooked, listed.size());
  std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(looked), listed.end(), newer);
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < looked; ++i) {
    const SegmentFile& file = listed[i];
    const std::optional<Mp4Layout> layout = read_mp4_layout(file.path);
    if (!layout || !layout->typed || layout->indexed) continue;
    // A child still writing it has simply not reached the end of the segment yet.
    if (held_by_capture_child(file.path)) continue;
    if (::unlink(file.path.c_str()) != 0) continue;
    std::string name = file.path.filename().string();
    kLog.warn("lumetra: 删除未收尾的片段 {}（{} 字节，其中画面数据 {} 字节；采集进程中途被终止，文件缺索引无法播放）", name,
              file.size, layout->media_bytes);
    removed.push_back(std::move(name));
  }
  return removed;
}

}  // namespace corvane::lumetra
