#pragma once
// A failed property stops the fuzzer with the input that broke it (libFuzzer saves it on abort).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                                      \
  do {                                                                                              \
    if (!(cond)) {                                                                                  \
      std::fprintf(stderr, "property failed: %s (%s) at %s:%d\n", what, #cond, __FILE__, __LINE__); \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (0)

namespace fuzz {

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

#include <cctype>
#include <cstddef>
#include <string>

namespace fuzz {

// An error text of the JSON readers ends " at line L column C": L counts from 1, C counts the bytes
// of line L up to and including the one the error names (0 before the first byte of the line), so
// the place lies inside the text.
inline void check_json_position(std::string_view text, std::string_view message) {
  const std::string_view marker = " at line ";
  const auto at = message.rfind(marker);
  FUZZ_CHECK(at != std::string_view::npos, "error without a position");
  unsigned long line = 0, column = 0;
  char tail = 0;
  const std::string rest(message.substr(at + marker.size()));
  FUZZ_CHECK(std::sscanf(rest.c_str(), "%lu column %lu%c", &line, &column, &tail) == 2, "position is the end");
  FUZZ_CHECK(line >= 1, "line counts from 1");
  std::size_t start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    const auto nl = text.find('\n', start);
    FUZZ_CHECK(nl != std::string_view::npos, "line beyond the text");
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  // The column may name the line feed that ends the line.
  FUZZ_CHECK(column <= end - start + 1, "column beyond the line");
  FUZZ_CHECK(start + column <= text.size(), "position beyond the text");
}

// Whether a TOML text holds a `nan` value: records holding NaN never compare equal, so their round
// trip is checked on the written text alone.
inline bool has_nan_token(std::string_view text) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (auto at = text.find("nan"); at != std::string_view::npos; at = text.find("nan", at + 1)) {
    if ((at == 0 || !word(text[at - 1])) && (at + 3 == text.size() || !word(text[at + 3]))) return true;
  }
  return false;
}

}  // namespace fuzz
