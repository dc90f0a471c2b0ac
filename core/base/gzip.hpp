#pragma once
// gzip (RFC 1952) with zlib: one member, DEFLATE at level 6, the bare ten-byte header
// 1F 8B 08 00 00 00 00 00 00 FF (no name, comment or extra field; time 0; system unknown).
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace corvane {

// The compressed bytes; errors are zlib's own texts.
Result<std::string> gzip_compress(std::string_view bytes);

}  // namespace corvane
