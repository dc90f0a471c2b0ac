#pragma once
// JSON text input. A pull parser of our own over the bytes, so that error texts and positions are
// the record conventions' ("expected `,` or `}` at line 1 column 9"; columns count bytes). Records
// are read with codec::read_json<T> (record_codec.hpp); this parses a whole document into a value.
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.hpp"

namespace corvane::codec {

// A whole JSON document (whitespace around it allowed) to a value: objects ordered by member name,
// a repeated name keeps its last value, at most 127 nested levels, strings must be valid UTF-8.
// The caller includes <nlohmann/json.hpp>.
Result<nlohmann::json> parse_json(std::string_view text);

// What parse_json_rows left out of a list.
struct JsonRowsLeftOut {
  std::size_t past_limit = 0;  // rows after the first `max_rows`
  std::size_t oversized = 0;   // rows whose text is longer than `max_row_bytes`
};
// A document read as a list of rows from outside, whose size the reader must bound: as parse_json,
// but an array's elements are only checked for well-formedness unless they are among the first
// `max_rows` kept and their text (from their first byte to their last) is at most `max_row_bytes`
// long, so the value holds at most max_rows * max_row_bytes of text however long the list is. A
// document that is no array is read whole. What was left out is counted in `left_out`.
Result<nlohmann::json> parse_json_rows(std::string_view text, std::size_t max_rows, std::size_t max_row_bytes,
                                       JsonRowsLeftOut* left_out = nullptr);

}  // namespace corvane::codec
