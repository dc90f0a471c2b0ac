/*
 * Takes all random data from the kernel through random_fill, which loops over getrandom and turns
 * to /dev/urandom where that call does not exist. The other functions shape these bytes into
 * strings, UUIDs and integers. Errors other than an interrupted call end in die, so callers have
 * nothing to check.
 */
#include "core/base/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/base/base64.hpp"

namespace corvane {
namespace {

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "fatal: no kernel randomness (%s: %s)\n", what, std::strerror(err));
  std::abort();
}

// Fallback for kernels without getrandom (ENOSYS): /dev/urandom.
void fill_from_urandom(unsigned char* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open /dev/urandom", errno);
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes is an end of file and sets no errno, hence EIO.
    if (n <= 0) die("read /dev/urandom", n < 0 ? errno : EIO);
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void random_fill(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Requests above 256 bytes may be cut short (or interrupted by a signal): loop on what is left.
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only the part still missing is handed over, as p and size have moved along.
      if (errno == ENOSYS) return fill_from_urandom(p, size);
      die("getrandom", errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  random_fill(out.data(), out.size());
  return out;
}

std::string uuid_v4() {
  unsigned char b[16];
  random_fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits: 0xff becomes 0xbf, so the digit printed here is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0f]);
  }
  return out;
}

std::string random_token(std::size_t bytes) { return hex_encode(random_bytes(bytes)); }

std::uint32_t random_u32() {
  std::uint32_t v;
  random_fill(&v, sizeof v);
  return v;
}

}  // namespace corvane
