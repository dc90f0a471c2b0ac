#pragma once
// The bytes of one gzip member, inflated with zlib; a test failure when the input is not exactly
// one valid member.
#include <cstring>
#include <string>

#include <zlib.h>

#include <gtest/gtest.h>

namespace corvane::testing {

inline std::string inflate_gzip(const std::string& data) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out;
  char buffer[65536];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int code = Z_OK;
  while (code != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END) {
      ADD_FAILURE() << "inflate: " << code;
      break;
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(stream.avail_in, 0u);  // one member, nothing after it
  inflateEnd(&stream);
  return out;
}

}  // namespace corvane::testing
