#include "core/cloud/row_list_reader.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"

namespace corvane::cloud {
namespace {

constexpr std::size_t kMaxKeyBytes = 64;
constexpr std::size_t kMaxIdBytes = 128;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte that may start a JSON value other than a list.
bool starts_value(char c) {
  return c == '{' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The text of a JSON string's raw inside (escapes as sent); the raw text when it does not decode.
std::string decoded_string(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) return raw;
  auto value = codec::parse_json("\"" + raw + "\"");
  if (value && value->is_string()) return value->get<std::string>();
  return raw;
}

}  // namespace

RowListReader::RowListReader(RowListLimits limits) : limits_(limits) {}

bool RowListReader::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (!step(c)) return false;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }
  return true;
}

void RowListReader::fail_at(std::string_view what) {
  error_ = fmt::format("{} at line {} column {}", what, line_, column_);
  phase_ = Phase::failed;
}

void RowListReader::break_at(std::string_view what) {
  out_.broken = fmt::format("{} at line {} column {}", what, line_, column_);
  phase_ = Phase::done;
}

bool RowListReader::step(char c) {
  switch (phase_) {
    case Phase::before:
      if (is_white(c)) return true;
      if (c == '[') {
        phase_ = Phase::list_open;
        return true;
      }
      // Whatever else it holds, nothing of it is wanted: it is not even parsed.
      if (starts_value(c)) {
        out_.not_list = true;
        phase_ = Phase::not_list;
      } else {
        fail_at("expected value");
      }
      return false;
    case Phase::list_open:
    case Phase::element_expected:
      if (is_white(c)) return true;
      if (c == ']') {
        if (phase_ == Phase::element_expected) {
          break_at("trailing comma");
          return false;
        }
        phase_ = Phase::after_list;
        return true;
      }
      if (c == ',') {
        break_at("expected value");
        return false;
      }
      if (out_.rows.size() >= limits_.max_rows) {
        // Nothing after this is kept: the rest of the reply is not read.
        out_.past_limit = true;
        phase_ = Phase::done;
        return false;
      }
      start_element(c);
      row_byte(c);
      return phase_ != Phase::done;
    case Phase::element:
      if (scalar_ && (c == ',' || c == ']' || is_white(c))) {
        end_element();
        return phase_ != Phase::done && step(c);
      }
      row_byte(c);
      if (handed_back_) {
        const char back = *handed_back_;
        handed_back_.reset();
        return phase_ != Phase::done && step(back);
      }
      return phase_ != Phase::done;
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
      break_at("expected `,` or `]`");
      return false;
    case Phase::after_list:
      if (is_white(c)) return true;
      break_at("trailing characters");
      return false;
    case Phase::not_list:
    case Phase::done:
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
  depth_ = 0;
  too_deep_ = false;
  unbalanced_ = false;
  containers_ = 0;
  separators_ = 0;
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
  const auto take = [&] {
    ++bytes_;
    if (!keep_) return;
    if (bytes_ > limits_.max_row_bytes) {
      keep_ = false;
      std::string().swap(text_);
    } else {
      text_.push_back(c);
    }
  };
  if (scalar_) return take();

  const std::size_t depth = depth_;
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
  } else if (c == ',') {
    ++separators_;
  } else if (c == '{' || c == '[') {
    ++depth_;
    ++containers_;
    if (open_.size() <= kMaxRowDepth) open_.push_back(c);
    if (depth_ > kMaxRowDepth) too_deep_ = true;
  } else if (c == '}' || c == ']') {
    close_bracket(c);
    // A bracket of the list's: the element ended before it.
    if (handed_back_) return end_element();
    closes = true;
  }
  take();
  // The members of an object row, for its id (the byte that opened the row is not one of them).
  if (depth == 1 && object_) member_scan(c, string_start, string_end);
  if (depth_ == 0 && (closes || string_end)) end_element();
}

void RowListReader::close_bracket(char c) {
  const char opener = c == '}' ? '{' : '[';
  if (depth_ > open_.size()) {
    // Deeper than the brackets held: counted only (the row is too deep to keep anyway).
    --depth_;
    return;
  }
  if (!open_.empty() && open_.back() == opener) {
    open_.pop_back();
    --depth_;
    return;
  }
  // A bracket that closes what it does not match: the row is broken. It closes the nearest
  // bracket it matches, so that the row still ends where its writer meant it to.
  unbalanced_ = true;
  const auto match = std::find(open_.rbegin(), open_.rend(), opener);
  if (match == open_.rend()) {
    handed_back_ = c;
    open_.clear();
    depth_ = 0;
    return;
  }
  open_.erase(std::prev(match.base()), open_.end());
  depth_ = open_.size();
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

void RowListReader::leave_out(LeftOutReason reason, std::string detail) {
  ++out_.left_out_count;
  if (out_.left_out.size() < kMaxLeftOutNamed) {
    out_.left_out.push_back(
        LeftOutRow{std::string(text::first_bytes(id_.value_or(""), kMaxIdBytes)), bytes_, reason, std::move(detail)});
  }
}

void RowListReader::end_element() {
  phase_ = Phase::after_element;
  if (!keep_) return leave_out(LeftOutReason::too_long, {});
  if (too_deep_) return leave_out(LeftOutReason::too_deep, {});
  const std::size_t room = limits_.max_value_bytes - std::min(limits_.max_value_bytes, out_.value_bytes);
  const auto stop = [this] {
    // Nothing after this is kept: the rest of the reply is not read.
    out_.past_values = true;
    phase_ = Phase::done;
  };
  // What its value would hold at least, read from its text: a list's or an object's own block for
  // each bracket, and a value's room for each element or member after a comma. A row that would
  // pass the bound is not parsed, as parsing it could cost thirty times its text.
  if (containers_ * sizeof(nlohmann::json::array_t) + separators_ * sizeof(nlohmann::json) > room) return stop();
  auto row = codec::parse_json(text_);
  if (!row) return leave_out(LeftOutReason::malformed, std::move(row.error().text));
  if (unbalanced_) return leave_out(LeftOutReason::malformed, "unbalanced brackets");
  const std::size_t held = codec::json_value_bytes(*row);
  if (held > room) return stop();
  out_.value_bytes += held;
  out_.rows.push_back(std::move(*row));
}

Result<RowList> RowListReader::finish(bool cut) {
  if (phase_ == Phase::element && scalar_ && !cut) {
    // A number or literal at the very end still ends there, to find the list unclosed.
    end_element();
  }
  // What the elements needed is let go with the rows.
  std::string().swap(text_);
  std::vector<char>().swap(open_);
  switch (phase_) {
    case Phase::failed: return fail(error_.value_or("broken text"));
    case Phase::before:
    case Phase::not_list: out_.rows = nullptr; return std::move(out_);
    case Phase::after_list:
    case Phase::done: return std::move(out_);
    case Phase::list_open:
    case Phase::element_expected:
    case Phase::element:
    case Phase::after_element:
      if (cut) {
        out_.cut = true;
        return std::move(out_);
      }
      --column_;
      out_.broken = fmt::format("EOF while parsing a list at line {} column {}", line_, column_);
      return std::move(out_);
  }
  return fail("broken text");
}

}  // namespace corvane::cloud
