/*
 * Checks gzip_compress() against independent readers: zlib's crc32 for the trailer, an inflate
 * helper for the content, and Python's gzip module, run in a child process, for the whole stream.
 */
#include "core/base/gzip.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "tests/support/gzip_inflate.hpp"
#include "tests/support/test_support.hpp"

using corvane::gzip_compress;
namespace ts = corvane::testing;
using corvane::testing::inflate_gzip;

namespace {

// Folds four bytes from the highest down, so 05 00 00 00 reads as 5. The caller must ensure that
// at + 4 is within the data; the cast stops bytes above 0x7f from sign-extending.
std::uint32_t le32(const std::string& data, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

TEST(Gzip, HeaderTrailerAndRoundTrip) {
  std::string large;
  large.reserve(3u << 20);
  for (std::uint32_t i = 0; large.size() < (3u << 20); ++i) {
    // The product wraps modulo 2^32, giving scattered numbers so that the lines are not identical.
    large += "2026-03-01T08:15:30.250Z INFO corvane line " + std::to_string(i * 2654435761u) + " 日志\n";
  }
  large.resize(3u << 20);
  for (const std::string& input : {std::string(), std::string("hello"), large}) {
    const auto compressed = gzip_compress(input);
    ASSERT_TRUE(compressed) << compressed.error().text;
    // Ten header bytes plus eight trailer bytes; this also keeps the reads at n - 8 and n - 4 in
    // range.
    ASSERT_GE(compressed->size(), 18u);
    EXPECT_EQ(compressed->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    const std::size_t n = compressed->size();
    EXPECT_EQ(le32(*compressed, n - 8),
              crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
    EXPECT_EQ(le32(*compressed, n - 4), static_cast<std::uint32_t>(input.size()));
    EXPECT_EQ(inflate_gzip(*compressed), input);
  }
  EXPECT_LT(gzip_compress(large)->size(), large.size() / 3);
}

TEST(Gzip, PythonReadsTheStream) {
  ts::TempDir dir;
  const std::string input = "line one\nzeile zwei 二\n" + std::string(100000, 'x');
  ts::write_file(dir / "in.gz", *gzip_compress(input));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string in = (dir / "in.gz").string();
    const std::string out = (dir / "out").string();
    ::execl(ts::kPython, ts::kPython, "-c",
            "import gzip, sys; open(sys.argv[2], 'wb').write(gzip.decompress(open(sys.argv[1], 'rb').read()))",
            in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The child's _exit(127) skips destructors, so a failed exec cannot remove the parent's
  // directory, and it shows up here as a non-zero status.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ts::read_file(dir / "out"), input);
}
