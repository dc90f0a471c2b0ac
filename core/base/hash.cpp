#include "core/base/hash.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/base/base64.hpp"

namespace corvane {

namespace {

// Fetched once: a digest named by EVP_sha256() is looked up in the provider store on every call,
// which costs more than hashing a token.
const EVP_MD* fetched_sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int size = 0;
  // EVP_Digest only fails on allocation failure inside OpenSSL.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, fetched_sha256(), nullptr) != 1 || size != out.size()) {
    std::abort();
  }
  return out;
}

Sha1Digest sha1(std::string_view bytes) {
  Sha1Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha1(), nullptr) != 1 || size != out.size()) {
    std::abort();
  }
  return out;
}

Sha1Digest hmac_sha1(std::string_view key, std::string_view bytes) {
  Sha1Digest out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(), out.data(), &size) == nullptr ||
      size != out.size()) {
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The EVP calls only fail on allocation failure inside OpenSSL.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256Stream::hex_digest() {
  Sha256Digest out{};
  unsigned int size = 0;
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  if (EVP_DigestFinal_ex(context, out.data(), &size) != 1 || size != out.size()) std::abort();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string token_hash(std::string_view salt, std::string_view token) {
  std::string joined;
  joined.reserve(salt.size() + token.size());
  joined.append(salt).append(token);
  return sha256_hex(joined);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Exact rounding of a positive number of seconds (> 1) to the nearest nanosecond, ties to even:
// secs = m * 2^e with a 53-bit integer m, so secs * 1e9 = m * 1e9 / 2^-e, computed in 128 bits.
std::chrono::nanoseconds round_to_nanoseconds(double secs) {
  if (secs >= 9.2e9) return std::chrono::nanoseconds::max();  // past the range of 64-bit nanoseconds
  int e = 0;
  const double mant = std::frexp(secs, &e);  // secs = mant * 2^e, mant in [0.5, 1), e in [1, 34]
  const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
  const int shift = 53 - e;  // in [19, 52]
  const unsigned __int128 v = static_cast<unsigned __int128>(m) * 1'000'000'000u;
  unsigned __int128 q = v >> shift;
  const unsigned __int128 r = v & ((static_cast<unsigned __int128>(1) << shift) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (r > half || (r == half && (q & 1) != 0)) ++q;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(q)};
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  constexpr std::uint64_t k0 = 0, k1 = 0;
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; j < n % 8; ++j) b |= static_cast<std::uint64_t>(p[whole + j]) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::chrono::nanoseconds cadence_jitter(std::chrono::nanoseconds base, std::string_view key, std::uint64_t attempt) {
  using namespace std::chrono;
  std::uint64_t x = (attempt ^ fnv1a64(key)) * 0x100000001b3ULL;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  const double f = static_cast<double>(x >> 11) * 0x1p-53;
  const auto whole = duration_cast<seconds>(base);
  const auto nanos = base - whole;
  const double secs = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  const double delay = secs * (0.5 + f);
  // Anything that rounds to 1 s or less (and a negative or NaN base) gives exactly 1 s.
  if (!(delay > 1.0)) return seconds{1};
  return round_to_nanoseconds(delay);
}

}  // namespace corvane
