#pragma once
// Asks the cloud whether the install request's upgrade command was issued to this hub and still
// runs. Blocking; runs on the request's thread. Only reads; writes nothing to the cloud or the log.
#include <chrono>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "updater-service/station_files.hpp"

namespace corvane::update_service {

struct ConfirmOptions {
  bool allow_loopback = false;  // tests: the fake cloud on 127.0.0.1
  std::chrono::milliseconds connect_timeout{std::chrono::seconds{10}};
  std::chrono::milliseconds total_timeout{std::chrono::seconds{30}};
  std::chrono::seconds stall_window{10};  // a reply that sends nothing for this long is abandoned
};

// The largest confirmation body read; one byte more makes that target count as not answering.
inline constexpr std::size_t kMaxConfirmBodyBytes = 1'048'576;

// Success when one target confirms the command (later targets are not asked). Otherwise one code:
// "cloud_command_terminal" or "cloud_command_mismatch" (the last definite answer),
// "cloud_command_not_found" (a 404 and no definite answer) or "cloud_unreachable" (no usable answer,
// or no target). Targets whose header values hold CR, LF or other control bytes are not asked.
Status confirm_upgrade_command(const std::vector<ConfirmTarget>& targets, std::string_view command_id,
                               std::string_view target_version, const ConfirmOptions& options = {});

}  // namespace corvane::update_service
