/*
 * Builds the evidence archive in two passes and derives the names and timeline items that go with
 * it. write_evidence_zip first measures the size and CRC-32 of each entry, checks the totals
 * against the format's limits, and only then opens the archive. The second pass writes header and
 * content entry by entry while the central directory grows in memory, to be appended at the end
 * with the closing record. Since sizes and checksums are known beforehand, the output is written
 * strictly forward, without seeking back. The other public functions only compute names or JSON
 * and touch no files.
 */
#include "core/lumetra/packages/evidence_zip.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/lumetra/segments/window_math.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;

// Size of the one read buffer both passes share, and the largest piece handed to zlib at a time.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::uint64_t kFieldLimit = 0xFFFF'FFFFull;  // the largest 32-bit size or offset
constexpr std::size_t kMaxEntries = 0xFFFF;
// Fixed bytes in front of the name: 4 of signature and the 26 of put_common. The central header
// has 4 + 2 (made by) + 26 + 14 (comment length to offset) = 46.
constexpr std::uint64_t kLocalHeader = 30;
constexpr std::uint64_t kCentralHeader = 46;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Name = 0x0800;

// What the first pass learns about an entry; the headers are filled from it before the content is
// copied.
struct Measured {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// Continues a running checksum that starts at 0, so a file read in chunks gives the same value as
// its whole content at once. zlib takes the length as `uInt`, which can be narrower than size_t,
// hence the pieces. Empty input returns `crc` unchanged.
std::uint32_t crc_update(std::uint32_t crc, std::string_view bytes) {
  uLong value = crc;
  while (!bytes.empty()) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size(), kChunk));
    value = ::crc32(value, reinterpret_cast<const Bytef*>(bytes.data()), piece);
    bytes.remove_prefix(piece);
  }
  return static_cast<std::uint32_t>(value);
}

Result<UniqueFd> open_source(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failf("读取证据包源文件失败：{}", errno_text(errno));
  return fd;
}

// Reads until the end; each chunk goes to `sink`, which may refuse it with an error text. A read
// error fails with `failure` and the system's text.
template <class Sink>
Status read_chunks(int fd, std::string& buffer, std::string_view failure, Sink&& sink) {
  // The buffer must not be empty: a read of zero bytes returns 0 and would pass for the end of the
  // file.
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("{}{}", failure, errno_text(errno));
    }
    if (n == 0) return ok();
    // The view points into the shared buffer, which the next read overwrites, so the sink must be
    // done with it when it returns.
    if (auto done = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !done) return done;
  }
}

// Content in memory needs no I/O; a file is read to its end, so that size and checksum describe
// the same bytes.
Result<Measured> measure(const ArchiveEntry& entry, std::string& buffer) {
  if (const auto* bytes = std::get_if<std::string>(&entry.source)) {
    return Measured{bytes->size(), crc_update(0, *bytes)};
  }
  auto fd = open_source(std::get<fs::path>(entry.source));
  if (!fd) return std::unexpected(fd.error());
  Measured out;
  auto read = read_chunks(fd->get(), buffer, "读取证据包源文件失败：", [&](std::string_view chunk) -> Status {
    out.size += chunk.size();
    out.crc = crc_update(out.crc, chunk);
    return ok();
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// One write may take only part of the bytes; the rest is offered again until nothing is left.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("写证据包失败：{}", errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// ZIP numbers are little-endian whatever the host's byte order: 0x0800 goes out as 00 08.
void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// Lowest byte first: 0x04034B50 becomes 50 4B 03 04, the mark of a local header.
void put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The fields the local and the central header share, from "version needed" to the extra length.
void put_common(std::string& out, const std::string& name, const Measured& m) {
  put16(out, kVersion);
  put16(out, kUtf8Name);
  put16(out, 0);  // stored
  put16(out, 0);  // time
  put16(out, 0);  // date
  put32(out, m.crc);
  // Compressed and uncompressed size are equal for stored content. The casts lose nothing because
  // within_zip_limits has passed before any header is built.
  put32(out, static_cast<std::uint32_t>(m.size));
  put32(out, static_cast<std::uint32_t>(m.size));
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);  // extra field length
}

// Whether the archive fits the 16- and 32-bit fields: counts, name lengths, sizes, and every
// offset up to the end of the central directory.
bool within_zip_limits(const std::vector<ArchiveEntry>& entries, const std::vector<Measured>& sizes) {
  if (entries.size() > kMaxEntries) return false;
  std::uint64_t offset = 0;
  std::uint64_t directory = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t name = entries[i].name.size();
    if (name > 0xFFFF || sizes[i].size > kFieldLimit) return false;
    // The sums are 64-bit so that they can exceed the 32-bit limit and be caught. "timeline.json"
    // (13 bytes) with 100 bytes of content adds 30 + 13 + 100 = 143 here and 46 + 13 = 59 to the
    // directory.
    offset += kLocalHeader + name + sizes[i].size;
    directory += kCentralHeader + name;
  }
  return offset <= kFieldLimit && directory <= kFieldLimit;
}

}  // namespace

Status write_evidence_zip(const std::vector<ArchiveEntry>& entries, const fs::path& path) {
  std::string buffer(kChunk, '\0');
  std::vector<Measured> sizes;
  sizes.reserve(entries.size());
  // Keeps `sizes[i]` matched to `entries[i]`, which the limit check and the second pass rely on.
  for (const ArchiveEntry& entry : entries) {
    auto measured = measure(entry, buffer);
    if (!measured) return std::unexpected(measured.error());
    sizes.push_back(*measured);
  }
  if (!within_zip_limits(entries, sizes)) return fail("写证据包失败：证据包超出 ZIP 格式上限");

  // With O_NOFOLLOW a symbolic link as the last path component makes the open fail instead of
  // truncating the link's target.
  UniqueFd archive(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!archive) return failf("创建证据包失败：{}", errno_text(errno));
  // A file that was there before keeps its mode through O_TRUNC.
  if (::fchmod(archive.get(), 0600) != 0) return failf("创建证据包失败：{}", errno_text(errno));

  std::string directory;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& entry = entries[i];
    const Measured& m = sizes[i];
    std::string head;
    put32(head, 0x04034B50);
    put_common(head, entry.name, m);
    head += entry.name;
    if (auto written = write_all(archive.get(), head); !written) return written;

    if (const auto* bytes = std::get_if<std::string>(&entry.source)) {
      if (auto written = write_all(archive.get(), *bytes); !written) return written;
    } else {
      auto source = open_source(std::get<fs::path>(entry.source));
      if (!source) return std::unexpected(source.error());
      auto copy = read_chunks(source->get(), buffer, "写证据包失败：",
                              [&](std::string_view chunk) { return write_all(archive.get(), chunk); });
      if (!copy) return copy;
    }

    put32(directory, 0x02014B50);
    put16(directory, kVersion);  // made by
    put_common(directory, entry.name, m);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number start
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    // `offset` still points at this entry's local header; it moves on below, so the first entry
    // gets 0.
    put32(directory, static_cast<std::uint32_t>(offset));
    directory += entry.name;
    offset += kLocalHeader + entry.name.size() + m.size;
  }
  if (auto written = write_all(archive.get(), directory); !written) return written;

  std::string end;
  put32(end, 0x06054B50);
  put16(end, 0);  // this disk
  put16(end, 0);  // disk of the central directory
  put16(end, static_cast<std::uint16_t>(entries.size()));
  put16(end, static_cast<std::uint16_t>(entries.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  // After the loop `offset` is the end of the last entry, which is where the directory was
  // written.
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);  // comment length
  if (auto written = write_all(archive.get(), end); !written) return written;
  // Closed by hand because close may report a late write error; release() gives up ownership so
  // that the descriptor is not closed twice.
  if (::close(archive.release()) != 0) return failf("写证据包失败：{}", errno_text(errno));
  return ok();
}

// "a/b/c.jpg" gives "snapshots/c.jpg", while "a/b/" ends in an empty part and gives none.
std::optional<std::string> snapshot_entry_name(std::string_view object_key) {
  const std::size_t slash = object_key.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? object_key : object_key.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\\') != std::string_view::npos) return std::nullopt;
  for (const char c : last) {
    // Compared as unsigned, since a plain char may be negative: bytes from 0x80 up, as in UTF-8
    // names, pass.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  return "snapshots/" + std::string(last);
}

void segment_manifest_items(const std::vector<SegmentFile>& segments, std::vector<nlohmann::json>& out) {
  for (const SegmentFile& segment : segments) {
    out.push_back({{"bytes", segment.size},
                   {"file_name", segment.name},
                   {"start_at", format_rfc3339(segment.start, TimeForm::kOffset)}});
  }
}

// Takes the byte count from `data`, so it has to run before the image bytes are moved into an
// archive entry.
void snapshot_manifest_items(const std::vector<PackageSnapshot>& snapshots, std::vector<nlohmann::json>& out) {
  for (const PackageSnapshot& snapshot : snapshots) {
    out.push_back({{"bytes", snapshot.data.size()},
                   {"entry_name", snapshot.entry_name},
                   {"keyframe_id", snapshot.keyframe_id},
                   {"object_key", snapshot.object_key},
                   {"source", "cloud_sign_download"}});
  }
}

std::string event_video_file_name(std::string_view prefix, const std::optional<std::string>& event_type,
                                  std::optional<WallTime> event_at, WallTime fallback) {
  // A missing type becomes an empty view and so takes the fallback name, as does a usable type
  // without an event time. " door-open " is trimmed to "door-open" and accepted; "door open" is
  // not.
  const std::string_view type = event_type ? text::trim_white(*event_type) : std::string_view{};
  const bool plain = !type.empty() && std::ranges::all_of(type, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (plain && event_at)
    return fmt::format("lumetra-{}-event-{}-{}.mp4", prefix, type, local_file_time_text(*event_at));
  return fmt::format("lumetra-{}-event-{}.mp4", prefix, local_file_time_text(fallback));
}

}  // namespace corvane::lumetra
