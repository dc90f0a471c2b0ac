#include "core/logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "core/base/random.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/local_time.hpp"
#include "core/logging/utf8.hpp"

namespace corvane::logging {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::off)};
}  // namespace detail

namespace {

namespace fs = std::filesystem;

const Logger kLog{"corvane_core::logging"};
constexpr std::string_view kDiagTarget = "diag";

std::atomic<bool> g_debug_logging{true};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "  OFF";
}

// ---- filter directives ----

std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

struct Directives {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> targets;

  // The most specific directive wins: the longest target that is the name or a "::" parent of it.
  Level level_for(std::string_view target) const {
    Level level = default_level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [name, l] : targets) {
      const bool matches = target == name || (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
      if (matches && (!found || name.size() > best)) {
        level = l;
        best = name.size();
        found = true;
      }
    }
    return level;
  }

  Level max_level() const {
    Level level = default_level;
    for (const auto& t : targets) level = std::min(level, t.second);
    return level;
  }
};

// nullopt when any item does not parse: the whole value is then ignored.
std::optional<Directives> parse_directives(std::string_view text) {
  Directives d;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim_ascii(text.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::nullopt;
        d.default_level = *level;
      } else {
        const std::string_view target = trim_ascii(item.substr(0, eq));
        const auto level = parse_level(trim_ascii(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        if (target.find_first_of(" \t=") != std::string_view::npos) return std::nullopt;
        std::erase_if(d.targets, [&](const auto& t) { return t.first == target; });
        d.targets.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return d;
}

// ---- line format ----

void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));
      ++i;
    } else {
      out += value[i];
    }
  }
  out += '"';
}

std::string format_line(WallTime at, Level level, std::string_view message, std::span<const Field> fields) {
  std::string body(message);
  for (const auto& f : fields) {
    body += ' ';
    body += f.name;
    body += '=';
    if (f.display) body += f.value;
    else append_quoted(body, f.value);
  }
  std::string line = local_time::format(at);
  line += ' ';
  line += level_text(level);
  line += ' ';
  // Continuation lines are indented so that no text can pass for a line (and timestamp) of its own.
  for (const char c : body) {
    line += c;
    if (c == '\n') line += "  ";
  }
  line += '\n';
  // The readers take the files as UTF-8.
  return utf8::is_valid(line) ? line : utf8::to_valid(line);
}

// ---- outputs ----

// The lines are formatted before they reach spdlog; the sinks write the payload as it is.
class HubFileSink final : public spdlog::sinks::sink {
 public:
  explicit HubFileSink(std::shared_ptr<HubLogWriter> writer) : writer_(std::move(writer)) {}
  void log(const spdlog::details::log_msg& msg) override {
    (void)writer_->write(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<HubLogWriter> writer_;
};

class StderrSink final : public spdlog::sinks::sink {
 public:
  explicit StderrSink(int fd) : fd_(fd) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (fd_ < 0) return;
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < msg.payload.size()) {
      const ssize_t n = ::write(fd_, msg.payload.data() + done, msg.payload.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // lost, as for a process without standard error
      done += static_cast<std::size_t>(n);
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  int fd_;
  std::mutex mutex_;
};

class Pipeline {
 public:
  Pipeline(Directives directives, std::shared_ptr<const Clock> clock, std::shared_ptr<HubLogWriter> writer,
           int stderr_fd)
      : directives_(std::move(directives)), clock_(std::move(clock)) {
    sinks_.push_back(std::make_shared<HubFileSink>(std::move(writer)));
    auto err = std::make_shared<StderrSink>(stderr_fd);
    err->set_level(spdlog::level::warn);
    sinks_.push_back(std::move(err));
  }

  Level max_level() const { return directives_.max_level(); }

  void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    const auto spd_level = to_spdlog(level);
    const auto logger = logger_for(target);
    if (!logger->should_log(spd_level)) return;
    const std::string line = format_line(clock_->wall_now(), level, message, fields);
    logger->log(spd_level, spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  // One spdlog logger per target, sharing the two sinks.
  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    {
      std::shared_lock lock(mutex_);
      if (const auto it = loggers_.find(target); it != loggers_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    if (const auto it = loggers_.find(target); it != loggers_.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sinks_.begin(), sinks_.end());
    logger->set_level(to_spdlog(directives_.level_for(target)));
    logger->set_error_handler([](const std::string&) {});  // failed writes are dropped silently
    loggers_.emplace(std::string(target), logger);
    return logger;
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const Directives directives_;
  const std::shared_ptr<const Clock> clock_;
  std::vector<spdlog::sink_ptr> sinks_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, Hash, std::equal_to<>> loggers_;
};

std::atomic<Pipeline*> g_pipeline{nullptr};
std::mutex g_install_mutex;

// ---- chain lines ----

std::string replace_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = utf8::decode(text, i);
    if (step.valid && utf8::is_white_space(step.cp)) out += '_';
    else out.append(text.substr(i, step.len));
    i += step.len;
  }
  return out;
}

bool has_non_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = utf8::decode(text, i);
    if (!step.valid || !utf8::is_white_space(step.cp)) return true;
    i += step.len;
  }
  return false;
}

std::string context_value(const std::optional<std::string>& value) {
  if (!value || !has_non_white_space(*value)) return "-";
  return replace_white_space(*value);
}

}  // namespace

namespace detail {
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) noexcept {
  Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  if (pipeline == nullptr) return;
  try {
    pipeline->emit(level, target, message, fields);
  } catch (...) {
    // The pipeline reports no errors of its own.
  }
}
}  // namespace detail

void forward_log_record(Level level, std::string_view target, std::string_view text) noexcept {
  log_event(level, target, text);
}

Status init_logging() {
  LoggingOptions options;
  options.home_dir = hub_home_dir().string();
  if (const char* filter = std::getenv(kLogFilterVariable)) options.filter = filter;
  return init_logging(options);
}

Status init_logging(const LoggingOptions& options) {
  std::lock_guard lock(g_install_mutex);
  if (g_pipeline.load() != nullptr) return fail("初始化日志失败: 日志管道已安装");
  // Checked before any file is opened: a closed descriptor 2 would otherwise be taken by hub.log.
  const int stderr_fd = ::fcntl(options.stderr_fd, F_GETFD) >= 0 ? options.stderr_fd : -1;

  const fs::path dir = options.home_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failf("创建日志目录失败 {}: {}", dir.string(), ec.message());
  const auto clock = options.clock ? options.clock : system_clock_ptr();
  cleanup_old_logs(dir, *clock);
  auto writer = open_hub_log_writer(dir, options.max_bytes, clock);
  if (!writer) return failf("打开日志文件失败 {}: {}", dir.string(), writer.error().text);

  Directives directives;
  if (options.filter) directives = parse_directives(*options.filter).value_or(Directives{});
  try {
    auto* pipeline = new Pipeline(std::move(directives), clock, std::move(*writer), stderr_fd);
    g_pipeline.store(pipeline, std::memory_order_release);
    detail::g_max_level.store(static_cast<int>(pipeline->max_level()), std::memory_order_relaxed);
  } catch (const std::exception& e) {
    return failf("初始化日志失败: {}", e.what());
  }
  kLog.info("日志系统已启动，日志文件：{}", (dir / "hub.log").string());
  return ok();
}

void reset_logging_for_tests() {
  std::lock_guard lock(g_install_mutex);
  detail::g_max_level.store(static_cast<int>(Level::off));
  delete g_pipeline.exchange(nullptr);
}

std::string format_local_log_time(const Clock& clock) { return local_time::format(clock.wall_now()); }

void set_debug_logging(bool on) noexcept { g_debug_logging.store(on, std::memory_order_relaxed); }
bool debug_logging() noexcept { return g_debug_logging.load(std::memory_order_relaxed); }

void log_diag_info(std::string message) noexcept {
  if (!debug_logging()) return;
  log_event(Level::info, kDiagTarget, message);
}

ChainContext new_chain_context() { return ChainContext{uuid_v4(), std::nullopt, std::nullopt, std::nullopt}; }

void log_chain_step(std::string_view step, const ChainContext& ctx, std::optional<std::uint64_t> dur_ms,
                    std::string_view result, std::optional<std::string_view> reason,
                    std::string_view detail) noexcept {
  const Level level = result == "fail" ? Level::warn : Level::info;
  if (!level_enabled(level)) return;
  try {
    const std::string message = fmt::format(
        "[chain] step={} org={} hub={} dev={} trace={} dur_ms={} result={} reason={} {}", replace_white_space(step),
        context_value(ctx.org), context_value(ctx.hub), context_value(ctx.dev), replace_white_space(ctx.trace),
        dur_ms ? fmt::format("{}", *dur_ms) : std::string("-"), replace_white_space(result),
        reason ? replace_white_space(*reason) : std::string("-"), detail);
    log_event(level, kLog.target(), message);
  } catch (...) {
  }
}

}  // namespace corvane::logging
