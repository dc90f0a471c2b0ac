#include "core/logging/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/logging/hub_log.hpp"
#include "core/logging/local_time.hpp"

namespace corvane::logging {

namespace detail {
// process-wide: the log pipeline is the process's (stderr and the log files)
std::atomic<int> g_max_level{static_cast<int>(Level::off)};
}  // namespace detail

namespace {

namespace fs = std::filesystem;

const Logger kLog{"corvane_core::logging"};
constexpr std::string_view kDiagTarget = "diag";

// process-wide: the log pipeline is the process's (stderr and the log files)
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

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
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
    const std::string_view item = text::trim_json_space(text.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::nullopt;
        d.default_level = *level;
      } else {
        const std::string_view target = text::trim_json_space(item.substr(0, eq));
        const auto level = parse_level(text::trim_json_space(item.substr(eq + 1)));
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

// Control characters (C0, DEL and C1) written as escapes, so that no text can start a line (and a
// timestamp) of its own, move the cursor of whoever reads the file in a terminal, or cut the line.
// With `quoted`, also the quote and the backslash, for a value between quotes.
void append_escaped(std::string& out, std::string_view value, bool quoted) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"':
      case '\\':
        if (quoted) out += '\\';
        out += value[i];
        continue;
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
}

std::string format_line(WallTime at, Level level, std::string_view message, std::span<const Field> fields) {
  std::string line = local_time::format(at);
  const std::string_view level_name = level_text(level);
  std::size_t room = line.size() + level_name.size() + message.size() + 8;
  for (const auto& f : fields) room += f.name.size() + f.value.size() + 8;
  line.reserve(room);
  line += ' ';
  line += level_name;
  line += ' ';
  // Every text is one line, whoever wrote it (a cloud row's id, a device's name, a library).
  append_escaped(line, message, false);
  for (const auto& f : fields) {
    line += ' ';
    append_escaped(line, f.name, false);
    line += '=';
    if (f.display) {
      append_escaped(line, f.value, false);
    } else {
      line += '"';
      append_escaped(line, f.value, true);
      line += '"';
    }
  }
  line += '\n';
  // The readers take the files as UTF-8.
  if (!text::is_valid_utf8(line)) return text::to_valid_utf8(line);
  return line;
}

// ---- the log thread ----

// Waits while `word` holds `seen`, at most `limit` when one is given.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* limit = nullptr) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, limit, nullptr, 0);
}
// Async-signal-safe: a plain system call.
void futex_wake(std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Lines on their way to hub.log: callers queue them, the log thread writes them in order. The log
// thread sleeps on a futex word rather than a condition variable, so that a signal handler can
// wake it (see drain_from_signal). Lines come in bursts (a request logs as it is served): after
// each write the thread lingers a moment, and what is queued meanwhile waits for the end of the
// linger instead of costing its caller a wake-up. Only lines someone waits for (ERROR, flush, a
// queue half full, the end) cut the linger short.
class LogQueue {
 public:
  LogQueue(std::shared_ptr<HubLogWriter> writer, std::size_t capacity)
      : writer_(std::move(writer)), capacity_(std::max<std::size_t>(capacity, 1)) {
    // The log thread takes no termination signal: their handler waits for it to drain the queue.
    sigset_t block, old;
    sigemptyset(&block);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~LogQueue() { stop(); }
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues a line, waiting while the queue is full; with `wait_written`, returns once it is written.
  void push(std::string line, bool wait_written) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      (void)writer_->write(line);
      return;
    }
    room_.wait(lock, [&] { return lines_.size() < capacity_ || stopped_; });
    if (stopped_) {
      lock.unlock();
      (void)writer_->write(line);
      return;
    }
    lines_.push_back(std::move(line));
    const std::uint64_t seq = ++queued_;
    queued_seen_.store(seq);
    const bool urgent = wait_written || lines_.size() >= capacity_ / 2;
    if (wait_written) awaited_ = seq;
    lock.unlock();
    wake(urgent);
    if (wait_written) wait_until_written(seq);
  }

  void flush() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::uint64_t target = 0;
    {
      std::lock_guard lock(mutex_);
      target = queued_;
      if (written_.load() >= target) return;
      awaited_ = std::max(awaited_, target);
    }
    wake(true);
    wait_until_written(target);
  }

  // Writes what is queued and ends the log thread; later lines are written by their callers.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake(true);
    room_.notify_all();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
  }

  // From a signal handler: wakes the log thread and waits up to `limit` for the lines queued so far.
  // Only async-signal-safe calls. Not on the log thread itself, which cannot wait for itself.
  void drain_from_signal(long limit_ms) noexcept {
    if (::gettid() == thread_tid_.load()) return;
    const std::uint64_t target = queued_seen_.load();
    wake(true);
    for (long waited = 0; written_.load() < target && waited < limit_ms; ++waited) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }

 private:
  // Async-signal-safe. A line nobody waits for wakes the thread only from its deep sleep.
  void wake(bool urgent) noexcept {
    const int mode = mode_.load();
    if (mode == kAwake || (mode == kLingering && !urgent)) return;
    wake_word_.fetch_add(1);
    futex_wake(wake_word_);
  }

  void wait_until_written(std::uint64_t seq) {
    if (written_.load() >= seq) return;
    std::unique_lock lock(mutex_);
    written_cv_.wait(lock, [&] { return written_.load() >= seq || thread_ended_; });
  }

  void run() {
    pthread_setname_np(pthread_self(), "corvane-log");
    thread_tid_.store(::gettid());
    std::vector<std::string> batch;
    for (;;) {
      std::uint64_t last = 0;
      {
        std::unique_lock lock(mutex_);
        // A caller that queues after the mode is set (under the lock) sees it and changes the word.
        if (!stopped_ && written_.load() > 0 && awaited_ <= written_.load() && lines_.size() < capacity_ / 2) {
          mode_.store(kLingering);
          const std::uint32_t seen = wake_word_.load();
          lock.unlock();
          futex_wait(wake_word_, seen, &kLinger);
          lock.lock();
          mode_.store(kAwake);
        }
        while (lines_.empty() && !stopped_) {
          mode_.store(kSleeping);
          const std::uint32_t seen = wake_word_.load();
          lock.unlock();
          futex_wait(wake_word_, seen);
          lock.lock();
          mode_.store(kAwake);
        }
        if (lines_.empty()) break;  // stopped, nothing left
        batch.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
        lines_.clear();
        last = queued_;
      }
      room_.notify_all();
      (void)writer_->write_records(batch);  // a failed write loses its lines, as a full disk would
      batch.clear();
      {
        std::lock_guard lock(mutex_);
        written_.store(last);
      }
      written_cv_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      thread_ended_ = true;
    }
    written_cv_.notify_all();
  }

  const std::shared_ptr<HubLogWriter> writer_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_;        // callers waiting for room in the queue
  std::condition_variable written_cv_;  // callers waiting for their line to be written
  std::deque<std::string> lines_;
  std::uint64_t queued_ = 0;   // number of the last queued line
  std::uint64_t awaited_ = 0;  // the last line a caller waits to see written
  bool stopped_ = false;
  bool thread_ended_ = false;
  std::atomic<std::uint64_t> queued_seen_{0};  // queued_, readable without the mutex
  std::atomic<std::uint64_t> written_{0};      // number of the last written line
  static constexpr int kAwake = 0;
  static constexpr int kLingering = 1;  // a timed wait that only lines waited for cut short
  static constexpr int kSleeping = 2;   // until the next line
  static constexpr timespec kLinger{0, 20'000'000};
  std::atomic<std::uint32_t> wake_word_{0};
  std::atomic<int> mode_{kAwake};
  std::atomic<pid_t> thread_tid_{0};
  std::thread thread_;
};

// ---- outputs ----

// The lines are formatted before they reach spdlog; the sinks write the payload as it is.
class HubFileSink final : public spdlog::sinks::sink {
 public:
  explicit HubFileSink(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
  void log(const spdlog::details::log_msg& msg) override {
    // An ERROR line (the panic line among them) is on disk before its caller goes on.
    queue_->push(std::string(msg.payload.data(), msg.payload.size()), msg.level >= spdlog::level::err);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<LogQueue> queue_;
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
           int stderr_fd, std::size_t queue_lines)
      : directives_(std::move(directives)),
        clock_(std::move(clock)),
        queue_(std::make_shared<LogQueue>(std::move(writer), queue_lines)) {
    sinks_.push_back(std::make_shared<HubFileSink>(queue_));
    auto err = std::make_shared<StderrSink>(stderr_fd);
    err->set_level(spdlog::level::warn);
    sinks_.push_back(std::move(err));
  }

  ~Pipeline() { queue_->stop(); }

  Level max_level() const { return directives_.max_level(); }
  LogQueue& queue() { return *queue_; }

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
  const std::shared_ptr<LogQueue> queue_;
  std::vector<spdlog::sink_ptr> sinks_;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, Hash, std::equal_to<>> loggers_;
};

// process-wide: the log pipeline is the process's (stderr and the log files)
std::atomic<Pipeline*> g_pipeline{nullptr};
std::mutex g_install_mutex;

// ---- exit and fatal signals ----

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// How long a fatal signal waits for the queue: long enough for a slow disk, short enough that a
// wedged log thread cannot keep a crashed process alive.
constexpr long kSignalDrainLimitMs = 3000;
struct sigaction g_previous_actions[std::size(kFatalSignals)];

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  if (Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire))
    pipeline->queue().drain_from_signal(kSignalDrainLimitMs);
  // Then whatever would have happened without us: the earlier action (default: the process ends).
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  }
  errno = saved_errno;
  ::raise(sig);
}

// Once per process: the exit hook and the handlers of the fatal signals that still have their
// default action (an ignored or handled signal keeps what the process chose).
void install_exit_paths() {
  // process-wide: the log pipeline is the process's (stderr and the log files)
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { flush_log(); });
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction current{};
      if (::sigaction(kFatalSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
          (current.sa_flags & SA_SIGINFO) != 0) {
        continue;
      }
      g_previous_actions[i] = current;
      struct sigaction ours{};
      ours.sa_handler = on_fatal_signal;
      sigemptyset(&ours.sa_mask);
      ours.sa_flags = SA_RESETHAND;
      ::sigaction(kFatalSignals[i], &ours, nullptr);
    }
  });
}

// ---- chain lines ----

std::string replace_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = text::decode_utf8(text, i);
    if (step.valid && text::is_white_space(step.cp))
      out += '_';
    else
      out.append(text.substr(i, step.len));
    i += step.len;
  }
  return out;
}

std::string context_value(const std::optional<std::string>& value) {
  if (!value || text::is_blank(*value)) return "-";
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
    auto* pipeline = new Pipeline(std::move(directives), clock, std::move(*writer), stderr_fd, options.queue_lines);
    g_pipeline.store(pipeline, std::memory_order_release);
    install_exit_paths();
    detail::g_max_level.store(static_cast<int>(pipeline->max_level()), std::memory_order_relaxed);
  } catch (const std::exception& e) {
    return failf("初始化日志失败: {}", e.what());
  }
  kLog.info("日志系统已启动，日志文件：{}", (dir / "hub.log").string());
  return ok();
}

void flush_log() noexcept {
  Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  if (pipeline == nullptr) return;
  try {
    pipeline->queue().flush();
  } catch (...) {
    // A flush at the end has nowhere to report to.
  }
}

void reset_logging_for_tests() {
  std::lock_guard lock(g_install_mutex);
  detail::g_max_level.store(static_cast<int>(Level::off));
  delete g_pipeline.exchange(nullptr);
}

std::string format_local_log_time_for_tests(const Clock& clock) { return local_time::format(clock.wall_now()); }

void set_debug_logging(bool on) noexcept { g_debug_logging.store(on, std::memory_order_relaxed); }
bool debug_logging() noexcept { return g_debug_logging.load(std::memory_order_relaxed); }

void log_diag_info(std::string message) noexcept {
  if (!debug_logging()) return;
  log_event(Level::info, kDiagTarget, message);
}

ChainContext new_chain_context() { return ChainContext{uuid_v4(), std::nullopt, std::nullopt, std::nullopt}; }

void log_chain_step(std::string_view step, const ChainContext& ctx, std::optional<std::uint64_t> dur_ms,
                    std::string_view result, std::optional<std::string_view> reason, std::string_view detail) noexcept {
  const Level level = result == "fail" ? Level::warn : Level::info;
  if (!level_enabled(level)) return;
  try {
    const std::string message =
        fmt::format("[chain] step={} org={} hub={} dev={} trace={} dur_ms={} result={} reason={} {}",
                    replace_white_space(step), context_value(ctx.org), context_value(ctx.hub), context_value(ctx.dev),
                    replace_white_space(ctx.trace), dur_ms ? fmt::format("{}", *dur_ms) : std::string("-"),
                    replace_white_space(result), reason ? replace_white_space(*reason) : std::string("-"), detail);
    log_event(level, kLog.target(), message);
  } catch (...) {
    // Logging never throws into its caller.
  }
}

}  // namespace corvane::logging
