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
// The same with objects in their members' order (a repeated name keeps its first place and last value).
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// What a value holds in memory: its own size and every heap block below it, each as glibc's
// allocator takes it (its header and alignment included). For values of parse_json, whose nesting
// is bounded (the count recurses).
std::size_t json_value_bytes(const nlohmann::json& value);

}  // namespace corvane::codec
