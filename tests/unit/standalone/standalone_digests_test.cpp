// Fingerprints, the copy digest and the LAN token, against values computed outside the hub with
// Python's hashlib (json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False)).
#include "core/standalone/files/standalone_digests.hpp"

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

using namespace corvane::standalone;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;

namespace {

// Pins digests to fixed reference values, so any change in how JSON is serialised or files are
// read shows up as a different hash. The first vector gives its keys as b, a and holds a non-ASCII
// letter, which makes both the key sorting and the unescaped output count.
TEST(StandaloneDigests, FingerprintsMatchTheReferenceVectors) {
  EXPECT_EQ(json_fingerprint(json::parse(R"({"b":1,"a":"é"})")),
            "aa58fba8483623bed37c1b02edfccbdd9a53123837c20bfa4cb4049993a2872e");
  // Nested values, escapes and a control character.
  EXPECT_EQ(json_fingerprint(json::parse(R"({"z":[1,{"y":null,"x":"a\"b\\c\n"}],"merge_request":true,"é":"\u0001"})")),
            "0e81d40e0211e826407a4fe65b8356c25f0742384cf5e860e4ffbbff9f0d91aa");
  EXPECT_EQ(fetch_request_fingerprint("win-1", "2025-03-01T08:00:00Z", "2025-03-01T08:05:00+08:00", "",
                                      "2025-03-01T07:59:59.5Z"),
            "c0be3262aa16ceb035dd60ae051955160a3ff7535e49738d338ab678cca24316");
}

TEST(StandaloneDigests, AFileIsHashedWholeAcrossBlocks) {
  TempDir dir;
  std::string data;
  // Yields 200000 bytes that start 3, 10, 17 and repeat only every 251 bytes. As 251 is odd, the
  // pattern does not line up with blocks of a power of two, so a lost or repeated block changes
  // the digest.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>((i * 7 + 3) % 251);
  write_file(dir.path() / "copy.mp4", data);
  const auto digest = file_sha256_hex(dir.path() / "copy.mp4");
  ASSERT_TRUE(digest) << digest.error().text;
  EXPECT_EQ(*digest, "d2979f63fc353288130be1837d34f088e378e76c5baa67b8a6077c950db3c286");

  // Reading no bytes at all is a success and gives the SHA-256 of empty input, not an error.
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(file_sha256_hex(dir.path() / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const auto missing = file_sha256_hex(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "打开文件失败：No such file or directory");
  // On Linux a folder can be opened for reading and fails only at the first read, hence the other
  // message.
  const auto folder = file_sha256_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "读取文件失败：Is a directory");
}

TEST(StandaloneDigests, LanTokensAre64LowerCaseHexDigitsAndFresh) {
  const std::string first = new_lan_access_token();
  const std::string second = new_lan_access_token();
  // regex_match has to cover the whole text, so the length is checked as well.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{64}"))) << second;
  EXPECT_NE(first, second);
}

}  // namespace
