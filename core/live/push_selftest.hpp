#pragma once
// The once-per-run check that live pushes can work at all: some streaming ffmpeg candidate lists
// the WHIP muxer, and the chosen one verifies the cloud relay's TLS certificate. The result goes to
// the live gateway's slot, a log line and, on failure, a diagnostic event.
//
// Runs as a task of its own, started by whoever won LiveGateway::begin_push_selftest_once().
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/live/live_gateway.hpp"

namespace corvane::live {

struct PushSelftestOptions {
  // In place of the running program's folder when looking for the shipped streaming builds and the
  // shipped ffmpeg (tests use a temporary folder).
  std::optional<std::filesystem::path> program_folder;
  std::chrono::milliseconds muxers_limit{3000};  // each "-muxers" run
  std::chrono::milliseconds probe_limit{10000};  // the TLS probe
};

// The relay base is a cloud value that reaches a push's output: only a plain https URL with a host
// and no user information is acceptable.
bool acceptable_relay_base(std::string_view base);

// The streaming ffmpeg is chosen from capture::stream_ffmpeg_candidates(); the relay is probed
// only when `relay_base_url` is an https URL with a host and no user information (anything else is
// logged without the URL and counts as a probe that could not run). The probe refuses other
// protocols and verifies the certificate, with SSL_CERT_FILE as its CA file when that is set.
// Every child is killed with its process group and reaped at its limit. `submit` may be empty.
boost::asio::awaitable<void> run_push_selftest(std::string relay_base_url, std::shared_ptr<LiveGateway> gateway,
                                               SubmitDiagnostic submit, PushSelftestOptions options = {});

}  // namespace corvane::live
