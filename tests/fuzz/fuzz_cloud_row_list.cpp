// Cloud row lists read as they arrive: the first two bytes pick the bounds and the piece size. The
// rows do not depend on how the reply is split; of a list the whole-document parser reads, the
// reader keeps its elements in order, leaves out only those longer than the row bound and stops
// only at the row count; what it keeps stays within its bounds.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/cloud/row_list_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using corvane::Result;
using corvane::cloud::RowList;
using corvane::cloud::RowListReader;

Result<RowList> read(std::string_view text, std::size_t piece, std::size_t max_rows, std::size_t max_row_bytes,
                     bool cut) {
  RowListReader reader(max_rows, max_row_bytes);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!reader.feed(text.substr(at, piece))) break;
  }
  return reader.finish(cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_rows = data[0] % 8;
  const std::size_t max_row_bytes = 1 + data[1] % 64;
  const std::size_t piece = 1 + (data[0] >> 3) % 16;
  const auto text = fuzz::as_text(data + 2, size - 2);
  const bool cut = (data[1] & 0x80) != 0;

  const auto whole = read(text, text.size() + 1, max_rows, max_row_bytes, cut);
  const auto pieces = read(text, piece, max_rows, max_row_bytes, cut);
  FUZZ_CHECK(whole.has_value() == pieces.has_value(), "the split does not decide success");
  if (!whole) {
    FUZZ_CHECK(whole.error().text == pieces.error().text, "the split does not change the error");
    if (!whole.error().text.starts_with("row ")) fuzz::check_json_position(text, whole.error().text);
    return 0;
  }
  FUZZ_CHECK(whole->rows == pieces->rows, "the split does not change the rows");
  FUZZ_CHECK(whole->oversized == pieces->oversized, "the split does not change the rows left out");
  FUZZ_CHECK(whole->past_limit == pieces->past_limit && whole->cut == pieces->cut, "the same end");
  FUZZ_CHECK(whole->oversized.size() <= corvane::cloud::kMaxLeftOutNamed, "named rows are bounded");
  FUZZ_CHECK(whole->oversized.size() <= whole->oversized_count, "named rows are counted");
  for (const auto& row : whole->oversized) {
    FUZZ_CHECK(row.bytes > max_row_bytes, "only long rows are left out");
    FUZZ_CHECK(row.id.size() <= 128, "an id is bounded");
  }

  const auto parsed = corvane::codec::parse_json(text);
  if (!parsed || !parsed->is_array()) return 0;
  FUZZ_CHECK(whole->rows.is_array() && whole->rows.size() <= max_rows, "a list keeps at most its row count");
  // Every kept row is the next fitting element of the list, in order.
  std::size_t at = 0;
  for (const auto& row : whole->rows) {
    while (at < parsed->size() && (*parsed)[at] != row) ++at;
    FUZZ_CHECK(at < parsed->size(), "a kept row is an element of the list");
    ++at;
  }
  if (!whole->past_limit) {
    FUZZ_CHECK(whole->rows.size() + whole->oversized_count == parsed->size(), "every element is kept or counted");
  }
  return 0;
}
