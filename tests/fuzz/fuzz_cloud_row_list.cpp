// Cloud row lists read as they arrive: the first bytes pick the bounds and the piece size. The
// rows do not depend on how the reply is split; of a list the whole-document parser reads, the
// reader keeps its elements in order, leaves out only those it may not keep (longer than the row
// bound, nested too deep) and stops only at a bound; what it keeps stays within its bounds, and
// only a reply that is no JSON from its first byte is refused.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/cloud/row_list_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using corvane::Result;
using corvane::cloud::LeftOutReason;
using corvane::cloud::RowList;
using corvane::cloud::RowListLimits;
using corvane::cloud::RowListReader;

Result<RowList> read(std::string_view text, std::size_t piece, RowListLimits limits, bool cut) {
  RowListReader reader(limits);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!reader.feed(text.substr(at, piece))) break;
  }
  return reader.finish(cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const RowListLimits limits{std::size_t{data[0]} % 8, 1 + std::size_t{data[1]} % 64, 64 + std::size_t{data[2]} * 16};
  const std::size_t piece = 1 + (data[0] >> 3) % 16;
  const auto text = fuzz::as_text(data + 3, size - 3);
  const bool cut = (data[1] & 0x80) != 0;

  const auto whole = read(text, text.size() + 1, limits, cut);
  const auto pieces = read(text, piece, limits, cut);
  FUZZ_CHECK(whole.has_value() == pieces.has_value(), "the split does not decide success");
  const auto parsed = corvane::codec::parse_json(text);
  if (!whole) {
    FUZZ_CHECK(whole.error().text == pieces.error().text, "the split does not change the error");
    FUZZ_CHECK(!parsed, "only a text that is no JSON is refused");
    fuzz::check_json_position(text, whole.error().text);
    return 0;
  }
  FUZZ_CHECK(whole->rows == pieces->rows, "the split does not change the rows");
  FUZZ_CHECK(whole->left_out == pieces->left_out, "the split does not change the rows left out");
  FUZZ_CHECK(whole->past_limit == pieces->past_limit && whole->past_values == pieces->past_values &&
                 whole->cut == pieces->cut && whole->broken == pieces->broken && whole->not_list == pieces->not_list,
             "the same end");
  FUZZ_CHECK(whole->left_out.size() <= corvane::cloud::kMaxLeftOutNamed, "named rows are bounded");
  FUZZ_CHECK(whole->left_out.size() <= whole->left_out_count, "named rows are counted");
  FUZZ_CHECK(whole->value_bytes <= limits.max_value_bytes, "kept values are bounded");
  if (whole->broken) fuzz::check_json_position(text, *whole->broken);
  std::size_t held = 0;
  if (whole->rows.is_array()) {
    FUZZ_CHECK(whole->rows.size() <= limits.max_rows, "a list keeps at most its row count");
    for (const auto& row : whole->rows) held += corvane::codec::json_value_bytes(row);
  }
  FUZZ_CHECK(held == whole->value_bytes, "kept values are counted");
  for (const auto& row : whole->left_out) {
    if (row.reason == LeftOutReason::too_long) FUZZ_CHECK(row.bytes > limits.max_row_bytes, "only long rows are long");
    FUZZ_CHECK(row.id.size() <= 128, "an id is bounded");
  }

  if (!parsed) return 0;
  FUZZ_CHECK(!whole->broken, "a list that is JSON is not broken");
  FUZZ_CHECK(parsed->is_array() != whole->not_list, "only what is no list is not read");
  if (!parsed->is_array()) return 0;
  for (const auto& row : whole->left_out) {
    FUZZ_CHECK(row.reason != LeftOutReason::malformed, "no row of a sound list is malformed");
  }
  // Every kept row is the next fitting element of the list, in order.
  std::size_t at = 0;
  for (const auto& row : whole->rows) {
    while (at < parsed->size() && (*parsed)[at] != row) ++at;
    FUZZ_CHECK(at < parsed->size(), "a kept row is an element of the list");
    ++at;
  }
  if (!whole->past_limit && !whole->past_values) {
    FUZZ_CHECK(whole->rows.size() + whole->left_out_count == parsed->size(), "every element is kept or counted");
  }
  return 0;
}
