#pragma once
// An incremental reader of a table reply (a JSON array of rows) that holds bounded memory however
// long the reply is: it takes the text piece by piece as it arrives, keeps each complete row whose
// text fits the row bound (up to a row count) as a value, and only scans the rest: a row too long
// to keep is counted with its id and size and its text is dropped as it passes. A reply cut off
// (at the caller's byte bound) keeps the rows that were complete before the cut.
//
// Kept rows are checked fully (codec::parse_json); rows left out only for their nesting and
// strings. A document that is no array is collected and read whole (callers bound its length).
//
// Threading: a value used by one thread at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace corvane::cloud {

// A row read but not kept because its text was longer than the row bound.
struct LeftOutRow {
  std::string id;         // its top-level "id" (a string, or a number's text), at most 128 bytes; empty if none
  std::size_t bytes = 0;  // its text's length, from its first byte to its last

  bool operator==(const LeftOutRow&) const = default;
};

// What a reply gave.
struct RowList {
  nlohmann::json rows = nlohmann::json::array();  // the kept rows, or the whole document when it is no array
  std::vector<LeftOutRow> oversized;              // the first kMaxLeftOutNamed rows left out for their size
  std::size_t oversized_count = 0;                // every row left out for its size
  bool past_limit = false;  // the row count was reached with more text to come: reading stopped there
  bool cut = false;         // the reply ended before its list did (the byte bound): the rest is unknown
};

inline constexpr std::size_t kMaxLeftOutNamed = 16;

class RowListReader {
 public:
  RowListReader(std::size_t max_rows, std::size_t max_row_bytes);

  // The next bytes of the reply. False once nothing more is wanted: the list has ended, the row
  // count is reached, or the text is broken (finish tells).
  bool feed(std::string_view bytes);

  // The rows. `cut`: the reply stopped early (its tail is not there), so an unfinished list is no
  // fault. Errors, for a text that is not JSON: the parser's text with a position ("... at line 1
  // column 9", of the reply; for a kept row's own fault, of that row's text, with "row N: " before).
  Result<RowList> finish(bool cut);

  // The reply is no array: the caller's byte bound, when reached, cut a document that cannot be read.
  bool is_document() const;

 private:
  enum class Phase { before, list_open, element_expected, element, after_element, after_list, document, failed };
  // Where an object row's top-level member scan stands (for the id of a row too long to keep).
  enum class Member { key_expected, in_key, colon_expected, value_expected, in_id_value, other_value };

  bool step(char c);
  void fail_at(std::string_view what);
  void row_byte(char c);
  void member_scan(char c, bool string_start, bool string_end);
  void end_element();
  void start_element(char first);

  std::size_t max_rows_;
  std::size_t max_row_bytes_;
  Phase phase_ = Phase::before;
  std::optional<std::string> error_;
  RowList out_;
  std::size_t rows_seen_ = 0;

  // Position of the next byte.
  std::size_t line_ = 1;
  std::size_t column_ = 1;

  // The element being read.
  std::string text_;        // its text while it may still be kept
  std::size_t bytes_ = 0;   // its length so far
  bool keep_ = false;       // still within the row bound
  std::vector<char> open_;  // open brackets within it
  bool in_string_ = false;
  bool escaped_ = false;
  bool scalar_ = false;  // a number or literal at the list's level: ends at a delimiter
  bool object_ = false;  // an object: its top-level members are scanned for its id
  // The top-level member scan of an object element.
  Member member_ = Member::key_expected;
  std::string key_;
  bool key_long_ = false;
  std::string id_text_;
  bool id_long_ = false;
  bool id_string_ = false;
  std::optional<std::string> id_;

  std::string document_;  // a document that is no array
};

}  // namespace corvane::cloud
