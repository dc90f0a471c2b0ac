/*
 * Picks ffmpeg executables and reads what they print. The ordinary binary is found by running
 * candidates on the blocking pool; the streaming candidates are only gathered by file checks, in
 * order of preference, so a caller still has to try them. Two text tests then judge a candidate's
 * muxer listing and the error output of a trial push.
 */
#include "core/capture/ffmpeg_exec.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/base/text.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::capture {

namespace fs = std::filesystem;

namespace {

// Keeps the first occurrence, so a path met again later never loses its earlier rank. The scan is
// linear, which suits a list of a few entries.
void add_once(std::vector<fs::path>& list, const fs::path& path) {
  const bool known = std::any_of(list.begin(), list.end(), [&](const fs::path& p) { return env::same_path(p, path); });
  if (!known) list.push_back(path);
}

}  // namespace

boost::asio::awaitable<std::optional<fs::path>> validate_ffmpeg_binary() {
  auto job = []() -> std::optional<fs::path> {
    auto working = env::first_working_ffmpeg(env::resolve_ffmpeg_path());
    if (!working) return std::nullopt;
    return std::move(working->path);
  };
  // Running a candidate waits for a child process, so the coroutine suspends here instead of
  // blocking its executor's thread.
  co_return co_await runtime::run_blocking(std::move(job));
}

std::vector<fs::path> shipped_stream_ffmpeg_candidates(const std::optional<fs::path>& program_folder) {
  if (!program_folder) return {};
  return env::resource_file_candidates(*program_folder, kStreamFfmpegFileName);
}

std::vector<fs::path> stream_ffmpeg_candidates(const StreamFfmpegSearch& search) {
  std::vector<fs::path> out;
  if (search.override_path && env::is_existing_file(*search.override_path)) {
    // Absolute, so that it compares with the shipped paths and runs the file that was checked.
    std::error_code ec;
    const fs::path abs = fs::absolute(*search.override_path, ec);
    // If the absolute path can't be formed, the override is kept as given rather than dropped.
    add_once(out, ec ? fs::path(*search.override_path) : abs);
  }
  for (const auto& shipped : shipped_stream_ffmpeg_candidates(search.program_folder)) {
    if (env::is_existing_file(shipped)) add_once(out, shipped);
  }
  // The fallback goes last, so it leads only when no streaming build was found.
  if (!search.ordinary.empty()) add_once(out, search.ordinary.front());
  return out;
}

std::vector<fs::path> stream_ffmpeg_candidates() {
  StreamFfmpegSearch search;
  // getenv gives null for an unset variable, which must not reach the string assignment.
  if (const char* value = std::getenv(kStreamFfmpegOverrideVariable)) search.override_path = value;
  search.program_folder = env::running_program_folder();
  search.ordinary = env::resolve_ffmpeg_path();
  return stream_ffmpeg_candidates(search);
}

bool muxer_list_has_whip(std::string_view listing) {
  for (const auto line : text::lines(listing)) {
    for (const auto word : text::words(line)) {
      // Whole words only: "whipped" in a description does not count.
      if (word == "whip") return true;
    }
  }
  return false;
}

// TLS phrases are tested first, so a text with both "SSL routines" and "HTTP error" is
// tls_failure. Phrases must be lower case, as the text is lowered before the search.
PushErrorClass classify_push_error(std::string_view error_text) {
  const std::string text = text::ascii_lower(error_text);
  auto has = [&text](std::string_view phrase) { return text.find(phrase) != std::string::npos; };
  // The last phrase is GnuTLS's refusal (Debian's ffmpeg), which the OpenSSL phrases miss.
  if (has("certificate verify failed") || has("ssl routines") || has("peer certificate failed verification")) {
    return PushErrorClass::tls_failure;
  }
  if (has("http error") || has("server returned") || has("invalid data")) return PushErrorClass::server_reached;
  return PushErrorClass::unclassified;
}

}  // namespace corvane::capture
