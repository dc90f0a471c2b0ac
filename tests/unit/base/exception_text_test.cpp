/*
 * Pins the text exception_text() takes from an exception_ptr: what() for standard exceptions, the
 * content of a thrown string, and a fallback for other payloads.
 */
#include "core/base/exception_text.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ExceptionText, EachKindOfPayload) {
  const char* c_text = "c text";
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
  };
  // A null C string gives empty text, not the fallback. An empty exception_ptr gives the fallback;
  // passing it to std::rethrow_exception would be undefined. The system_error row takes its
  // expected text from what(), since that wording belongs to the library.
  const Case cases[] = {
      {"std::exception", std::make_exception_ptr(std::runtime_error("boom")), "boom"},
      {"derived", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error), "open")),
       std::system_error(std::make_error_code(std::errc::io_error), "open").what()},
      {"std::string", std::make_exception_ptr(std::string("text")), "text"},
      {"C string", std::make_exception_ptr(c_text), "c text"},
      {"null C string", std::make_exception_ptr(static_cast<const char*>(nullptr)), ""},
      {"other", std::make_exception_ptr(42), "unknown exception"},
      {"no exception", std::exception_ptr{}, "unknown exception"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exception_text(c.error), c.text) << c.name;
  }
  // The second argument replaces only the fallback; a payload with its own text keeps it.
  EXPECT_EQ(exception_text(std::make_exception_ptr(42), "other payload"), "other payload");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::logic_error("kept")), "other payload"), "kept");
}

}  // namespace
}  // namespace corvane
