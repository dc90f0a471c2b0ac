#pragma once
// Reports of a cloud session's progress and outcome to the hub API ("/api/wms/lumetra/sessions/status").
// A report never fails its caller: a refused or failed post is only logged.
//
// Threading: runs inside the reporting task; holds no shared state.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/lumetra/cloud_api/lumetra_cloud.hpp"

namespace corvane::lumetra {

// Posts {sessionId, status, error?, totalBytes?, transferredBytes?} (absent members left out), never
// with the device proof. False when the hub API replied 409 or 404 (the cloud has moved the session
// on: info line); true otherwise, also after any other failure, a time-out or no connection
// (warning line).
boost::asio::awaitable<bool> post_session_status(const HubApiTarget& target, std::string session_id, std::string status,
                                                 std::optional<std::string> error,
                                                 std::optional<std::uint64_t> total_bytes,
                                                 std::optional<std::uint64_t> transferred_bytes);

// A "failed" report with the error text and no byte counts; takes its own copies.
boost::asio::awaitable<void> report_session_failed(HubApiTarget target, std::string session_id, std::string error);

}  // namespace corvane::lumetra
