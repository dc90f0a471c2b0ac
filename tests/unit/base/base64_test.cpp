/*
 * Exercises the base64 and hex helpers from both sides: fixed vectors pin the exact text, round
 * trips cover the byte values and tail lengths, and tables of malformed input pin what must fail.
 * The decoders return either a value or an error, so the table tests check which one is held
 * before reading it. The last test ties the two forms of base64_decode together: the one that
 * takes options also names a fault kind, and with default options its error text must equal that
 * of the plain form.
 */
#include "core/base/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/random.hpp"

using namespace corvane;

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : rows) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, plain);
  }
  // The bits of 0xFB 0xFF split into 62, 63 and 60, so this vector reaches '+' and '/', which the
  // rows above never produce.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64_decode("+/8=").value(), "\xfb\xff");
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); ++n) {
    // Suffixes of growing length take in all three remainders modulo 3, and so each padding form;
    // the longest holds all 256 byte values.
    const auto part = all.substr(all.size() - n);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
  }
  for (int i = 0; i < 50; ++i) {
    const auto bytes = random_bytes(static_cast<std::size_t>(i * 7));
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
  }
}

TEST(Base64, RefusesNonCanonicalAndStrayInput) {
  // Padding has to be written out: "Zg" is not completed to "Zg==". In "Zh==" the 'h' is 33, or
  // 100001 in bits; its top two bits finish the byte and the low four have to be zero.
  const char* refused[] = {
      "Zg",       "Zg=",      "Zg===",     "Z===",     "====",
      "=Zg=",     "Zm8",      "Zh==",      "Zm9=",                // non-zero bits before the padding
      "Zg==Zg==", "Zm9vYg=a", "Zm=v",                             // padding in the middle
      "Zm9v\n",   " Zm9v",    "Zm9v YmFy", "Zm9v\r\n", "Zm9\tv",  // white space
      "Zm-v",     "Zm_v",     "Zm9v!A==",  "Zm9\x80",  "Zm9\0",   // outside the alphabet
  };
  for (const char* text : refused) {
    auto decoded = base64_decode(text);
    EXPECT_FALSE(decoded.has_value()) << "accepted: " << text;
    if (!decoded) {
      // With a start position of 0, rfind can match only at the front, so this is a prefix check.
      EXPECT_EQ(decoded.error().text.rfind("invalid base64: ", 0), 0u);
    }
  }
  // The explicit length keeps the NUL as a fourth character; a plain C string would end after
  // "Zm9" and test only the length.
  EXPECT_FALSE(base64_decode(std::string("Zm9\0", 4)).has_value());
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  EXPECT_EQ(hex_encode(""), "");
  // The length argument is needed because the data begins with a NUL, which would otherwise end
  // the string at once.
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_decode_for_tests("0001abff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hex_decode_for_tests("ABff").value(), "\xab\xff");
  EXPECT_FALSE(hex_decode_for_tests("abc").has_value());
  EXPECT_FALSE(hex_decode_for_tests("zz").has_value());
  EXPECT_FALSE(hex_decode_for_tests(" a").has_value());
  EXPECT_FALSE(hex_decode_for_tests("0x").has_value());
}

TEST(Base64, FaultKindsAndLeftoverBitsOption) {
  struct Row {
    const char* text;
    std::optional<Base64Fault> strict;   // none: decodes
    std::optional<Base64Fault> lenient;  // with ignore_leftover_bits
  };
  // The two columns differ only in the leftover-bits rows, so the option must relax nothing else.
  const Row rows[] = {
      {"Zm9", Base64Fault::kLength, Base64Fault::kLength},
      {"Zm9vY", Base64Fault::kLength, Base64Fault::kLength},
      {"Zg=A", Base64Fault::kPadding, Base64Fault::kPadding},
      {"Z===", Base64Fault::kPadding, Base64Fault::kPadding},
      {"Zg==Zm9v", Base64Fault::kPadding, Base64Fault::kPadding},
      {"Zm*v", Base64Fault::kCharacter, Base64Fault::kCharacter},
      {"Zm-v", Base64Fault::kCharacter, Base64Fault::kCharacter},
      {"Z*=A", Base64Fault::kCharacter, Base64Fault::kCharacter},  // the first fault from the left
      {"Zh==", Base64Fault::kLeftoverBits, std::nullopt},
      {"Zm9=", Base64Fault::kLeftoverBits, std::nullopt},
      {"Zg==", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto strict = base64_decode(row.text, Base64DecodeOptions{});
    // Has to be an ASSERT: the lines below read the error and the expected fault, which exist only
    // if both sides agree.
    ASSERT_EQ(strict.has_value(), !row.strict);
    if (!strict) {
      EXPECT_EQ(strict.error().fault, *row.strict);
      // The plain decoder reports the same text.
      EXPECT_EQ(base64_decode(row.text).error().text, strict.error().text);
    }
    const auto lenient = base64_decode(row.text, Base64DecodeOptions{.ignore_leftover_bits = true});
    ASSERT_EQ(lenient.has_value(), !row.lenient);
    if (!lenient) EXPECT_EQ(lenient.error().fault, *row.lenient);
  }
  // Leftover bits are dropped: "Zh==" carries the byte of "Zg==" plus stray low bits.
  EXPECT_EQ(base64_decode("Zh==", Base64DecodeOptions{.ignore_leftover_bits = true}).value(), "f");
  // '9' is 61, or 111101 in bits: the top four bits finish the 'o' and the low 01 is dropped.
  EXPECT_EQ(base64_decode("Zm9=", Base64DecodeOptions{.ignore_leftover_bits = true}).value(), "fo");
}
