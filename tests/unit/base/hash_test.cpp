#include "core/base/hash.hpp"

#include <cstdint>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

using namespace corvane;
using namespace std::chrono_literals;

TEST(Sha256, StandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, RawDigestMatchesHex) {
  const auto digest = sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(HmacSha1, Rfc2202Vectors) {
  auto hex = [](const Sha1Digest& d) {
    std::string out;
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
  };
  EXPECT_EQ(hex(hmac_sha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // A key longer than the block size is hashed first.
  EXPECT_EQ(hex(hmac_sha1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(TokenHash, IsSha256OfSaltThenToken) {
  EXPECT_EQ(token_hash("salt", "token"), sha256_hex("salttoken"));
  EXPECT_EQ(token_hash("", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(token_hash("ab", "c"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(token_hash("a", "bc"), token_hash("bc", "a"));
}

TEST(Fnv1a64, Vectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bULL);
}

// Values from `PYTHONHASHSEED=0 /usr/bin/python3 -c 'print(hash(b"..."))'` (CPython 3.11.2,
// sys.hash_info.algorithm == "siphash13"), read as signed 64-bit integers.
// The empty input is the exception: CPython answers 0 for b"" without hashing, so its row holds the
// real SipHash-1-3 value, computed by a plain Python SipHash-1-3 that matches CPython's hash() on
// 200+ non-empty inputs.
TEST(SipHash13, MatchesCPythonBytesHash) {
  struct Row {
    std::string input;
    std::int64_t expected;
  };
  std::string all64;
  for (int i = 0; i < 64; ++i) all64.push_back(static_cast<char>(i));
  const Row rows[] = {
      {"", static_cast<std::int64_t>(0xd1fba762150c532cULL)},
      {std::string(1, '\0'), 7541581120933061747LL},
      {"a", 4644417185603328019LL},
      {"abc", -4594863902769663758LL},
      {"abcdefg", 7904145750247929094LL},   // 7 bytes: tail only
      {"abcdefgh", 4574395652268504554LL},  // one whole block
      {"abcdefghi", -532774252720507163LL},
      {"hello world", -5642461784034726774LL},
      {"\xe7\xab\xaf\xe5\x8f\xa3", -8245879400494481676LL},  // UTF-8 of 端口
      {"The quick brown fox jumps over the lazy dog", -8217249817990249186LL},
      {all64, 8493894268803903686LL},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<std::int64_t>(siphash13(row.input)), row.expected) << "input size " << row.input.size();
  }
}

TEST(CadenceJitter, Vectors) {
  EXPECT_EQ(cadence_jitter(30s, "abc", 0), 27'602'594'011ns);
  EXPECT_EQ(cadence_jitter(30s, "abc", 1), 24'845'674'898ns);
  EXPECT_EQ(cadence_jitter(30s, "abc", 2), 19'799'395'052ns);
  EXPECT_EQ(cadence_jitter(30s, "abc", 3), 28'719'902'641ns);
  EXPECT_EQ(cadence_jitter(1s, "abc", 0), 1s);
  EXPECT_EQ(cadence_jitter(0s, "abc", 0), 1s);
  EXPECT_EQ(cadence_jitter(-5s, "abc", 0), 1s);
}

// Further values from an exact (rational) evaluation of the same steps in Python.
TEST(CadenceJitter, FractionalBasesAndWideAttempts) {
  EXPECT_EQ(cadence_jitter(1500ms, "hub-row-1", 7), 1'918'049'520ns);
  EXPECT_EQ(cadence_jitter(300s, "", 0), 194'514'903'293ns);
  EXPECT_EQ(cadence_jitter(2s, "abc", 5), 1'932'964'442ns);
  EXPECT_EQ(cadence_jitter(45'123'456'789ns, "\xe7\xab\xaf\xe5\x8f\xa3", 12345678901234567890ULL), 30'402'923'213ns);
}

TEST(CadenceJitter, StaysWithinHalfAndOneAndAHalfOfTheBase) {
  for (std::uint64_t attempt = 0; attempt < 1000; ++attempt) {
    const auto d = cadence_jitter(60s, "key", attempt);
    EXPECT_GE(d, 30s);
    EXPECT_LT(d, 90s);
    EXPECT_EQ(d, cadence_jitter(60s, "key", attempt));
  }
}
