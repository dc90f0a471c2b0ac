#pragma once
// Whether the station is printing, so that an update waits: a print job completed within the last
// 120 s, a printing line of the hub log within the last 120 s, or print work the log shows opened
// (within 600 s) and not yet closed.
//
// Threading: any thread; reads hub.log (blocking) and changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/updater/updater_shared.hpp"

namespace corvane::app {

inline constexpr std::int64_t kPrintActivitySeconds = 120;
inline constexpr std::int64_t kOpenPrintWorkSeconds = 600;

// "test-print:" and the text between the first 「 and the 」 after it, or "test-print" when there is
// none or it is empty.
std::string test_print_key(std::string_view line);

// True while the station is printing. Never fails: an unreadable log leaves the last print
// activity to decide.
bool print_busy_check(const UpdaterShared& shared);

}  // namespace corvane::app
