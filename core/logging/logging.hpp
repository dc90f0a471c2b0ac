#pragma once
// The process-wide log pipeline: every event goes to ~/.quillory-hub/hub.log, WARN and ERROR also
// to standard error. Cheap to include; the pipeline itself lives in logging.cpp.
//
// The caller formats its line and queues it; one log thread writes the queue to hub.log in order.
// Every event is one line: control characters of the message and its fields (line breaks, NUL,
// escape sequences; C0, DEL and C1) are written as escapes ("\n", "\0", "\u{1b}"), so that no text
// from outside (a cloud row's id, a device's name) can cut a line or pass for one of its own.
// A full queue makes the caller wait (no line is dropped). An ERROR line is on disk when the call
// returns, and so is everything logged before it. Whatever is queued is written at a normal exit
// (std::exit, return from main), by flush_log() (call it before _exit or exec), and when a fatal
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGQUIT) ends the
// process. Readers of the hub log call flush_log() first, so they see their own lines.
//
// Usage, with the target named after the emitting module:
//   namespace { const corvane::logging::Logger kLog{"corvane_core::ws::server"}; }
//   kLog.info("WebSocket 服务已监听 {}:{}", host, port);
//   kLog.event(Level::warn, "打印失败", {field("printer", name), display("copies", copies)});
// The desktop program's own start-up code uses the target "quillory_corvane".
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"

namespace corvane::logging {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// A named value written after the message: ` name="value"` with escapes, or ` name=value` when
// marked for display.
struct Field {
  std::string_view name;
  std::string value;
  bool display = false;
};
inline Field field(std::string_view name, std::string value) { return {name, std::move(value), false}; }
template <class T>
Field display(std::string_view name, const T& value) {
  return {name, fmt::format("{}", value), true};
}

namespace detail {
// The most verbose level any target accepts; off until the pipeline is installed.
extern std::atomic<int> g_max_level;
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) noexcept;
}  // namespace detail

// False when no target of the pipeline accepts the level: the one comparison a disabled call costs.
inline bool level_enabled(Level level) {
  return static_cast<int>(level) >= detail::g_max_level.load(std::memory_order_relaxed);
}

inline void log_event(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields = {}) {
  if (level_enabled(level)) detail::emit(level, target, message, fields);
}

class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  std::string_view target() const { return target_; }

  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const {
    write(Level::trace, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    write(Level::debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    write(Level::info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const {
    write(Level::warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    write(Level::error, f, std::forward<A>(a)...);
  }

  // A preformatted message with fields.
  void event(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const {
    if (level_enabled(level))
      detail::emit(level, target_, message, std::span<const Field>(fields.begin(), fields.size()));
  }

 private:
  template <class... A>
  void write(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!level_enabled(level)) return;
    detail::emit(level, target_, fmt::format(f, std::forward<A>(a)...), {});
  }

  std::string_view target_;
};

// Records of another logging facade (GLib, libraries): passed through the same filters.
void forward_log_record(Level level, std::string_view target, std::string_view text) noexcept;

// Filter directives are read from this variable: comma-separated, each a level (trace, debug,
// info, warn, error, off) or target=level; a target also covers its "::" children. Unset or
// unparsable means "info".
inline constexpr const char* kLogFilterVariable = "CORVANE_LOG";

// Builds and installs the pipeline once; a second call fails.
Status init_logging();

struct LoggingOptions {
  std::string home_dir;                // the hub home folder
  std::shared_ptr<const Clock> clock;  // null: the system clock
  std::optional<std::string> filter;   // directives; nullopt as for an unset variable
  int stderr_fd = 2;
  std::uint64_t max_bytes = 20ULL * 1024 * 1024;
  std::size_t queue_lines = 4096;  // lines waiting for the log thread before callers wait
};
Status init_logging(const LoggingOptions& options);

// Returns once every line logged before the call is in hub.log. Any thread but the log thread.
void flush_log() noexcept;

// Writes what is queued, then removes the installed pipeline. For tests only: production never
// tears the pipeline down, and no other thread may be logging meanwhile.
void reset_logging_for_tests();

// The local time as "%Y-%m-%d %H:%M:%S", or "<unknown time>".
std::string format_local_log_time_for_tests(const Clock& clock = system_clock());

// The debug-logging switch: on from process start until the first call. Gates log_diag_info only;
// it changes no filter.
void set_debug_logging(bool on) noexcept;
bool debug_logging() noexcept;

// A verbose diagnostic line (target "diag", INFO), written only while the switch is on.
void log_diag_info(std::string message) noexcept;

struct ChainContext {
  std::string trace;
  std::optional<std::string> org;
  std::optional<std::string> hub;
  std::optional<std::string> dev;
};
// A fresh trace (random UUID v4, lower-case) and nothing else.
ChainContext new_chain_context();

// One "[chain] step=... " line; WARN when result is exactly "fail", else INFO.
void log_chain_step(std::string_view step, const ChainContext& ctx, std::optional<std::uint64_t> dur_ms,
                    std::string_view result, std::optional<std::string_view> reason, std::string_view detail) noexcept;

}  // namespace corvane::logging
