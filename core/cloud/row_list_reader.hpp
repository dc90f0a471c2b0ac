#pragma once
// An incremental reader of a table reply (a JSON array of rows) that holds bounded memory however
// long the reply is and whatever it holds: it takes the text piece by piece as it arrives, keeps
// each complete row whose text fits the row bound as a value (up to a row count, and up to a bound
// on what the kept values hold once parsed), and only scans the rest. A row it cannot keep, for its
// length, its nesting or a fault in its text, is skipped to its end, counted and named with its id,
// and the rows after it are still read. A reply cut off (at the caller's byte bound) keeps the rows
// that were complete before the cut; a list whose own syntax breaks (a missing comma, no closing
// bracket) keeps the rows before the fault and tells where it was.
//
// Kept rows are checked fully (codec::parse_json); rows left out only scanned for their end: their
// strings (with escapes) and brackets. A row whose text alone shows that its value would take the
// kept values past their bound (its brackets and commas) is not parsed. A reply that is no list is
// not read past its first byte.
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

// Why a row was not kept.
enum class LeftOutReason {
  too_long,   // its text is longer than the row bound (it was only scanned)
  too_deep,   // it nests deeper than a value may (kMaxRowDepth)
  malformed,  // its text is not JSON (`detail` says what and where, in the row's own text)
};

// A row read but not kept.
struct LeftOutRow {
  std::string id;         // its top-level "id" (a string, or a number's text), at most 128 bytes; empty if none
  std::size_t bytes = 0;  // its text's length, from its first byte to its last
  LeftOutReason reason = LeftOutReason::too_long;
  std::string detail;  // for a malformed row, the parser's text ("expected ident at line 1 column 9")

  bool operator==(const LeftOutRow&) const = default;
};

// What a reply gave.
struct RowList {
  nlohmann::json rows = nlohmann::json::array();  // the kept rows; null for a blank reply or one that is no list
  std::vector<LeftOutRow> left_out;               // the first kMaxLeftOutNamed rows not kept
  std::size_t left_out_count = 0;                 // every row not kept
  bool past_limit = false;   // the row count was reached with more text to come: reading stopped there
  bool past_values = false;  // the next row would have taken the kept values past their bound: reading stopped
  bool cut = false;          // the reply ended before its list did (the byte bound): the rest is unknown
  bool not_list = false;     // the reply is JSON but no list: nothing of it was read
  // The fault in the list's own syntax where reading stopped ("expected `,` or `]` at line 2 column
  // 2", of the reply); the rows before it are kept.
  std::optional<std::string> broken;
  std::size_t value_bytes = 0;  // what the kept rows hold once parsed (codec::json_value_bytes)
};

inline constexpr std::size_t kMaxLeftOutNamed = 16;
// As the document parser nests at most 127 levels, a row may hold no deeper text.
inline constexpr std::size_t kMaxRowDepth = 127;

struct RowListLimits {
  std::size_t max_rows = 0;         // rows kept at most
  std::size_t max_row_bytes = 0;    // the text of one kept row at most
  std::size_t max_value_bytes = 0;  // what every kept row together holds once parsed, at most
};

class RowListReader {
 public:
  explicit RowListReader(RowListLimits limits);

  // The next bytes of the reply. False once nothing more is wanted: the list has ended (and its
  // tail was read), a bound is reached, the list broke or the reply is no list.
  bool feed(std::string_view bytes);

  // The rows. `cut`: the reply stopped early (its tail is not there), so an unfinished list is no
  // fault. An error only for a reply that is not JSON from its first byte ("expected value at line
  // 1 column 1").
  Result<RowList> finish(bool cut);

 private:
  enum class Phase { before, list_open, element_expected, element, after_element, after_list, not_list, done, failed };
  // Where an object row's top-level member scan stands (for the id of a row not kept).
  enum class Member { key_expected, in_key, colon_expected, value_expected, in_id_value, other_value };

  bool step(char c);
  void fail_at(std::string_view what);
  void break_at(std::string_view what);
  void row_byte(char c);
  void close_bracket(char c);
  void member_scan(char c, bool string_start, bool string_end);
  void end_element();
  void start_element(char first);
  void leave_out(LeftOutReason reason, std::string detail);

  RowListLimits limits_;
  Phase phase_ = Phase::before;
  std::optional<std::string> error_;
  RowList out_;

  // Position of the next byte.
  std::size_t line_ = 1;
  std::size_t column_ = 1;

  // The element being read.
  std::string text_;        // its text while it may still be kept
  std::size_t bytes_ = 0;   // its length so far
  bool keep_ = false;       // still within the row bound
  std::vector<char> open_;  // open brackets within it, the first kMaxRowDepth + 1 of them
  std::size_t depth_ = 0;   // every open bracket
  bool too_deep_ = false;
  bool unbalanced_ = false;     // a bracket closed what it does not match: its text is broken
  std::size_t containers_ = 0;  // its opening brackets, outside strings
  std::size_t separators_ = 0;  // its commas, outside strings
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
  // A closing bracket that ended the element but belongs to the list.
  std::optional<char> handed_back_;
};

}  // namespace corvane::cloud
