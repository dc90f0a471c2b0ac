/*
 * Sorts a stored exception by its payload type and returns a text for it.
 */
#include "core/base/exception_text.hpp"

namespace corvane {

std::string exception_text(const std::exception_ptr& error, std::string_view other) {
  if (!error) return std::string(other);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // A null text becomes empty, as std::string must not be built from null.
    return text ? text : "";
  } catch (...) {
    return std::string(other);
  }
}

}  // namespace corvane
