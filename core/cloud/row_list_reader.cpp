#include "core/cloud/row_list_reader.hpp"

#include <utility>

#include <fmt/core.h>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"

namespace corvane::cloud {
namespace {

// As the document parser nests at most 127 levels, a row may hold no deeper text.
constexpr std::size_t kMaxDepth = 127;
constexpr std::size_t kMaxKeyBytes = 64;
constexpr std::size_t kMaxIdBytes = 128;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of a JSON string's raw inside (escapes as sent); the raw text when it does not decode.
std::string decoded_string(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) return raw;
  auto value = codec::parse_json("\"" + raw + "\"");
  if (value && value->is_string()) return value->get<std::string>();
  return raw;
}

}  // namespace

RowListReader::RowListReader(std::size_t max_rows, std::size_t max_row_bytes)
    : max_rows_(max_rows), max_row_bytes_(max_row_bytes) {}

bool RowListReader::feed(std::string_view bytes) {
  if (phase_ == Phase::document) {
    document_.append(bytes);
    return true;
  }
  for (const char c : bytes) {
    if (!step(c)) return false;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }
  return phase_ != Phase::failed;
}

void RowListReader::fail_at(std::string_view what) {
  error_ = fmt::format("{} at line {} column {}", what, line_, column_);
  phase_ = Phase::failed;
}

bool RowListReader::step(char c) {
  switch (phase_) {
    case Phase::before:
      // Kept, so that a document's error positions count from the reply's first byte.
      if (is_white(c)) {
        document_.push_back(c);
        return true;
      }
      if (c == '[') {
        std::string().swap(document_);
        phase_ = Phase::list_open;
        return true;
      }
      phase_ = Phase::document;
      document_.push_back(c);
      return true;
    case Phase::document: document_.push_back(c); return true;
    case Phase::list_open:
    case Phase::element_expected:
      if (is_white(c)) return true;
      if (c == ']') {
        if (phase_ == Phase::element_expected) {
          fail_at("trailing comma");
          return false;
        }
        phase_ = Phase::after_list;
        return true;
      }
      if (c == ',') {
        fail_at("expected value");
        return false;
      }
      if (out_.rows.size() >= max_rows_) {
        // Nothing after this is kept: the rest of the reply is not read.
        out_.past_limit = true;
        return false;
      }
      start_element(c);
      row_byte(c);
      return phase_ != Phase::failed;
    case Phase::element:
      if (scalar_ && (c == ',' || c == ']' || is_white(c))) {
        end_element();
        if (phase_ == Phase::failed) return false;
        return step(c);
      }
      row_byte(c);
      return phase_ != Phase::failed;
    case Phase::after_element:
      if (is_white(c)) return true;
      if (c == ',') {
        phase_ = Phase::element_expected;
        return true;
      }
      if (c == ']') {
        phase_ = Phase::after_list;
        return true;
      }
      fail_at("expected `,` or `]`");
      return false;
    case Phase::after_list:
      if (is_white(c)) return true;
      fail_at("trailing characters");
      return false;
    case Phase::failed: return false;
  }
  return false;
}

void RowListReader::start_element(char first) {
  phase_ = Phase::element;
  text_.clear();
  bytes_ = 0;
  keep_ = true;
  open_.clear();
  in_string_ = false;
  escaped_ = false;
  scalar_ = first != '{' && first != '[' && first != '"';
  object_ = first == '{';
  member_ = Member::key_expected;
  key_.clear();
  key_long_ = false;
  id_text_.clear();
  id_long_ = false;
  id_string_ = false;
  id_.reset();
}

void RowListReader::row_byte(char c) {
  ++bytes_;
  if (keep_) {
    if (bytes_ > max_row_bytes_) {
      keep_ = false;
      std::string().swap(text_);
    } else {
      text_.push_back(c);
    }
  }
  if (scalar_) return;

  const std::size_t depth = open_.size();
  bool string_start = false;
  bool string_end = false;
  bool closes = false;
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      string_end = true;
    }
  } else if (c == '"') {
    in_string_ = true;
    string_start = true;
  } else if (c == '{' || c == '[') {
    if (open_.size() >= kMaxDepth) {
      fail_at("recursion limit exceeded");
      return;
    }
    open_.push_back(c);
  } else if (c == '}' || c == ']') {
    if (open_.empty() || open_.back() != (c == '}' ? '{' : '[')) {
      fail_at(c == '}' ? "expected `,` or `]`" : "expected `,` or `}`");
      return;
    }
    open_.pop_back();
    closes = true;
  }
  // The members of an object row, for its id (the byte that opened the row is not one of them).
  if (depth == 1 && object_) {
    member_scan(c, string_start, string_end);
  }
  if (open_.empty() && (closes || string_end)) end_element();
}

void RowListReader::member_scan(char c, bool string_start, bool string_end) {
  switch (member_) {
    case Member::key_expected:
      if (string_start) {
        member_ = Member::in_key;
        key_.clear();
        key_long_ = false;
      }
      return;
    case Member::in_key:
      if (string_end) {
        member_ = Member::colon_expected;
      } else if (key_.size() < kMaxKeyBytes) {
        key_.push_back(c);
      } else {
        key_long_ = true;
      }
      return;
    case Member::colon_expected:
      if (c == ':') member_ = Member::value_expected;
      return;
    case Member::value_expected:
      if (is_white(c)) return;
      if (key_long_ || decoded_string(key_) != "id" || c == '{' || c == '[') {
        member_ = Member::other_value;
        return;
      }
      member_ = Member::in_id_value;
      id_string_ = string_start;
      id_text_.clear();
      id_long_ = false;
      if (!id_string_) id_text_.push_back(c);
      return;
    case Member::in_id_value:
      if (id_string_) {
        if (string_end) {
          id_ = id_long_ ? id_text_ : decoded_string(id_text_);
          member_ = Member::other_value;
        } else if (id_text_.size() < kMaxIdBytes) {
          id_text_.push_back(c);
        } else {
          id_long_ = true;
        }
        return;
      }
      if (c == ',' || c == '}' || is_white(c)) {
        id_ = id_text_;
        member_ = c == ',' ? Member::key_expected : Member::other_value;
      } else if (id_text_.size() < kMaxIdBytes) {
        id_text_.push_back(c);
      }
      return;
    case Member::other_value:
      if (c == ',' && !in_string_) member_ = Member::key_expected;
      return;
  }
}

void RowListReader::end_element() {
  ++rows_seen_;
  phase_ = Phase::after_element;
  if (keep_) {
    auto row = codec::parse_json(text_);
    if (!row) {
      error_ = fmt::format("row {}: {}", rows_seen_, row.error().text);
      phase_ = Phase::failed;
      return;
    }
    out_.rows.push_back(std::move(*row));
    return;
  }
  ++out_.oversized_count;
  if (out_.oversized.size() < kMaxLeftOutNamed) {
    out_.oversized.push_back(LeftOutRow{std::string(text::first_bytes(id_.value_or(""), kMaxIdBytes)), bytes_});
  }
}

bool RowListReader::is_document() const { return phase_ == Phase::document; }

Result<RowList> RowListReader::finish(bool cut) {
  switch (phase_) {
    case Phase::failed: return fail(error_.value_or("broken text"));
    case Phase::before: out_.rows = nullptr; return std::move(out_);
    case Phase::document: {
      auto value = codec::parse_json(document_);
      if (!value) return fail(value.error().text);
      out_.rows = std::move(*value);
      return std::move(out_);
    }
    case Phase::after_list: return std::move(out_);
    case Phase::list_open:
    case Phase::element_expected:
    case Phase::element:
    case Phase::after_element:
      if (out_.past_limit) return std::move(out_);
      if (phase_ == Phase::element && scalar_ && !cut) {
        // A number or literal at the very end still ends there, to find the list unclosed.
        end_element();
        if (phase_ == Phase::failed) return fail(error_.value_or("broken text"));
      }
      if (cut) {
        out_.cut = true;
        return std::move(out_);
      }
      --column_;
      return fail(fmt::format("EOF while parsing a list at line {} column {}", line_, column_));
  }
  return fail("broken text");
}

}  // namespace corvane::cloud
