#include "core/runtime/race.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include "core/base/exception_text.hpp"
#include "core/logging/logging.hpp"

namespace corvane::runtime {

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // A channel wait ends its cancellation with an error code of its own.
    return e.code() == boost::asio::error::operation_aborted ||
           e.code() == boost::asio::experimental::error::channel_cancelled;
  } catch (const boost::asio::multiple_exceptions& e) {
    return e.first_exception() && is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

namespace detail {

void report_lost_exception(const std::exception_ptr& error, const std::source_location& where) noexcept {
  try {
    const std::string place = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
    logging::log_event(logging::Level::error, "corvane_core::runtime",
                       fmt::format("panic: {}（位置 {}）", exception_text(error), place));
  } catch (...) {
    // Nothing left to report with.
  }
}

}  // namespace detail

}  // namespace corvane::runtime
