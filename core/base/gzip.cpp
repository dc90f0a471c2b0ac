/*
 * Deflates a buffer into one gzip string, feeding zlib in pieces because its avail counters are
 * only unsigned int wide. Output goes straight into a string that doubles when full and is cut to
 * stream.total_out at the end.
 */
#include "core/base/gzip.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <zlib.h>

namespace corvane {

namespace {

// Ends the stream on every path.
struct DeflateGuard {
  z_stream* stream;
  ~DeflateGuard() { deflateEnd(stream); }
};

Error zlib_error(const z_stream& stream, int code) {
  return Error{stream.msg != nullptr ? std::string(stream.msg) : std::string(zError(code))};
}

}  // namespace

Result<std::string> gzip_compress(std::string_view bytes) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  // 15 + 16: a gzip wrapper around a full-size window.
  int code = deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return std::unexpected(zlib_error(stream, code));
  // Made after deflateInit2 succeeded, so deflateEnd runs on an initialised stream.
  DeflateGuard guard{&stream};
  gz_header header;
  std::memset(&header, 0, sizeof header);
  // Must be set before the first deflate; otherwise zlib writes the platform's own system byte.
  header.os = 255;
  code = deflateSetHeader(&stream, &header);
  if (code != Z_OK) return std::unexpected(zlib_error(stream, code));

  std::string out;
  out.resize(deflateBound(&stream, static_cast<uLong>(std::min<std::size_t>(bytes.size(), ULONG_MAX))) + 32);
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - consumed, UINT_MAX);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
    stream.avail_in = static_cast<uInt>(chunk);
    // Empty input makes one round with chunk 0 and last true, which still writes header and
    // trailer.
    const bool last = consumed + chunk == bytes.size();
    do {
      // total_out is the write position; deflate can make no progress without room, so a full
      // buffer grows first.
      if (stream.total_out == out.size()) out.resize(out.size() * 2);
      const std::size_t room = std::min<std::size_t>(out.size() - stream.total_out, UINT_MAX);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
      stream.avail_out = static_cast<uInt>(room);
      code = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (code == Z_STREAM_ERROR) return std::unexpected(zlib_error(stream, code));
    } while (stream.avail_out == 0 || (last && code != Z_STREAM_END));
    consumed += chunk;
    if (last) break;
  }
  out.resize(stream.total_out);
  return out;
}

}  // namespace corvane
