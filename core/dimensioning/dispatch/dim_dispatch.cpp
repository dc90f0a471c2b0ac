#include "core/dimensioning/dispatch/dim_dispatch.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/dimensioning/history/station_history_csv.hpp"
#include "core/dimensioning/history/station_log_lines.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/process.hpp"
#include "core/records/dim_queue.hpp"

namespace corvane::dimensioning {

using nlohmann::json;

namespace {

const logging::Logger kLog{"corvane_core::dimensioning::dim_dispatch"};

// ---- reading the record ----

const json* member_of(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// A JSON integer within the signed 64-bit range; fractional numbers are no integers.
std::optional<std::int64_t> integer_of(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> number_of(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> string_of(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The string elements of an array joined with "|"; other elements are skipped.
std::optional<std::string> flags_of(const json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& element : *value) {
    if (!element.is_string()) continue;
    if (!first) out.push_back('|');
    out += element.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::optional<std::string> decimal_of(const json* value) {
  const auto n = integer_of(value);
  if (!n) return std::nullopt;
  return fmt::format("{}", *n);
}

enum class KeyKind { kString, kInteger, kFlags };

struct KnownKey {
  std::string_view name;
  KeyKind kind;
};

// The record keys the channels read, in the order of the known CSV columns.
constexpr KnownKey kKnownKeys[] = {
    {"measured_at", KeyKind::kString},       {"subject_type", KeyKind::kString}, {"subject_ref", KeyKind::kString},
    {"subject_code", KeyKind::kString},      {"station_code", KeyKind::kString}, {"method", KeyKind::kString},
    {"calibration_state", KeyKind::kString}, {"client_ref", KeyKind::kString},   {"length_mm", KeyKind::kInteger},
    {"width_mm", KeyKind::kInteger},         {"height_mm", KeyKind::kInteger},   {"dim_volume_cm3", KeyKind::kInteger},
    {"weight_g", KeyKind::kInteger},         {"flags", KeyKind::kFlags},
};

// The CSV text of a known column; none for an unknown name or a missing or mistyped value.
std::optional<std::string> column_value(const json& record, std::string_view column) {
  for (const auto& key : kKnownKeys) {
    if (key.name != column) continue;
    const json* value = member_of(record, key.name);
    switch (key.kind) {
      case KeyKind::kString: return string_of(value);
      case KeyKind::kInteger: return decimal_of(value);
      case KeyKind::kFlags: return flags_of(value);
    }
  }
  return std::nullopt;
}

// Inserted text of a placeholder name; `known` tells whether the name is one.
std::optional<std::string> placeholder_value(std::string_view name, const json& record, bool* known) {
  *known = true;
  const auto get = [&](std::string_view key) { return member_of(record, key); };
  if (name == "L") return decimal_of(get("length_mm"));
  if (name == "W") return decimal_of(get("width_mm"));
  if (name == "H") return decimal_of(get("height_mm"));
  if (name == "VOL_CM3") return decimal_of(get("dim_volume_cm3"));
  if (name == "WEIGHT_G") return decimal_of(get("weight_g"));
  if (name == "VOL_L") {
    const auto v = number_of(get("dim_volume_cm3"));
    if (!v) return std::nullopt;
    return fmt::format("{:.1f}", *v / 1000.0);
  }
  if (name == "WEIGHT_KG") {
    const auto v = number_of(get("weight_g"));
    if (!v) return std::nullopt;
    return fmt::format("{:.2f}", *v / 1000.0);
  }
  if (name == "REF") return string_of(get("subject_ref"));
  if (name == "CODE") return string_of(get("subject_code"));
  if (name == "TYPE") return string_of(get("subject_type"));
  if (name == "STATION") return string_of(get("station_code"));
  if (name == "CLIENT_REF") return string_of(get("client_ref"));
  if (name == "MEASURED_AT") return string_of(get("measured_at"));
  if (name == "FLAGS") return flags_of(get("flags"));
  *known = false;
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string utc_date(WallTime time) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// The system's text, then the error's name ("(EACCES)"): the name reads the same in every locale,
// so the page can say the failure in its own language.
std::string error_text(int err) {
  std::string out = "error: " + errno_text(err);
  if (const char* name = ::strerrorname_np(err); name != nullptr) out += fmt::format(" ({})", name);
  return out;
}

// ---- the wedge's child runs ----

// One xdotool run; none when it exited 0, else the channel's error text.
std::optional<std::string> run_xdotool(std::vector<std::string> args, platform::Input input,
                                       std::chrono::milliseconds limit) {
  platform::Command command;
  command.program = "xdotool";
  command.args = std::move(args);
  command.std_in = std::move(input);
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::discard();
  auto result = platform::run(command, limit);
  if (!result) return "error: xdotool spawn failed: " + result.error().cause();
  if (result->timed_out) return "error: xdotool timed out";
  if (result->status.signal) return fmt::format("error: xdotool exited signal: {}", *result->status.signal);
  if (result->status.code && *result->status.code != 0) {
    return fmt::format("error: xdotool exited exit code: {}", *result->status.code);
  }
  return std::nullopt;
}

// ---- running drivers ----

using Driver = std::string (*)(const config::DimDispatchSection&, const json&, const std::filesystem::path&,
                               const DispatchEnv&);

std::string run_guarded(Driver driver, std::string_view channel, const config::DimDispatchSection& section,
                        const json& record, const std::filesystem::path& folder, const DispatchEnv& env) {
  try {
    return driver(section, record, folder, env);
  } catch (const std::exception& e) {
    kLog.error("量方结果输出通道 {} 异常: {}", channel, e.what());
  } catch (...) {
    kLog.error("量方结果输出通道 {} 异常", channel);
  }
  return "error: driver panicked";
}

json timeout_result() { return json{{"csv", "timeout"}, {"serial", "timeout"}, {"wedge", "timeout"}}; }

// ---- statistics ----

json fresh_stats() { return json{{"months", json::object()}}; }

json load_stats_unlocked(const std::filesystem::path& path, const Clock& clock) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fresh_stats();
  auto parsed = codec::parse_json(*bytes);
  if (parsed && (parsed->is_object() || parsed->is_null())) return std::move(*parsed);
  if (!parsed && text::is_blank(*bytes)) return fresh_stats();
  // Broken text, or JSON of another shape: keep it aside, the next count starts a fresh file.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.wall_now()).time_since_epoch().count();
  std::filesystem::path backup = path;
  backup += fmt::format(".bad-{}", seconds);
  std::error_code ec;
  std::filesystem::rename(path, backup, ec);
  std::fprintf(stderr, "[dim-dispatch] stats file corrupt; backed up to %s\n", backup.c_str());
  return fresh_stats();
}

std::int64_t counter_of(const json& entry, std::string_view key) {
  return integer_of(member_of(entry, key)).value_or(0);
}

}  // namespace

const std::vector<std::string>& known_csv_columns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for (const auto& key : kKnownKeys) out.emplace_back(key.name);
    return out;
  }();
  return columns;
}

std::filesystem::path dispatch_csv_folder(const config::DimDispatchSection& section,
                                          const std::filesystem::path& config_folder) {
  if (section.csv_dir && !text::is_blank(*section.csv_dir)) return std::filesystem::path(*section.csv_dir);
  return config_folder / kDispatchCsvFolderName;
}

std::string render_dispatch_template(std::string_view template_text, const json& record) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto open = template_text.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(template_text.substr(pos));
      break;
    }
    out.append(template_text.substr(pos, open - pos));
    const auto close = template_text.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(template_text.substr(open));
      break;
    }
    bool known = false;
    const auto value = placeholder_value(template_text.substr(open + 1, close - open - 1), record, &known);
    if (!known) {
      out.append(template_text.substr(open, close - open + 1));
    } else if (value) {
      out.append(*value);
    }
    pos = close + 1;
  }
  return out;
}

std::string csv_dispatch_append(const config::DimDispatchSection& section, const json& record,
                                const std::filesystem::path& csv_folder, const DispatchEnv& env) {
  std::vector<std::string> cells;
  std::vector<std::string> header;
  std::vector<std::string> skipped;
  for (const auto& column : section.csv_columns) {
    header.push_back(csv_escape_field(column));
    const auto value = column_value(record, column);
    if (!value) skipped.push_back(column);
    cells.push_back(value ? csv_escape_field(*value) : std::string());
  }
  const std::string row = joined(cells, ",") + "\n";

  std::error_code ec;
  std::filesystem::create_directories(csv_folder, ec);
  if (ec) return error_text(ec.value());
  const auto path = csv_folder / fmt::format("varnello-{}.csv", utc_date(env.clock->wall_now()));

  // The size check and the append under one lock: a second writer never adds a second header.
  std::lock_guard guard(file_path_mutex(path));
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return error_text(errno);
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return error_text(errno);
  const std::string bytes = st.st_size == 0 ? joined(header, ",") + "\n" + row : row;
  if (const int err = write_all_to_fd(fd.get(), bytes); err != 0) return error_text(err);
  if (::close(fd.release()) != 0 && errno != EINTR) return error_text(errno);
  if (skipped.empty()) return "ok";
  return "ok (unknown columns skipped: " + joined(skipped, ",") + ")";
}

std::string serial_dispatch_write(const config::DimDispatchSection& section, const json& record,
                                  const std::filesystem::path& /*csv_folder*/, const DispatchEnv& env) {
  if (!section.serial_path || text::is_blank(*section.serial_path)) return "error: serial_path not configured";
  const std::string& path = *section.serial_path;
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return "error: serial_path not found: " + path;
  }
  const std::string line = render_dispatch_template(section.serial_template, record) + "\r\n";

  // Non-blocking: neither a missing carrier nor a port held by flow control may hang the caller.
  // O_APPEND keeps earlier lines of a regular file.
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return error_text(errno);
  UniqueFd fd(raw);
  const auto deadline = std::chrono::steady_clock::now() + env.serial_limit;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return error_text(errno);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "error: serial write timed out";
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return error_text(errno);
  }
  // A serial port keeps the line in its driver until it has gone out, and the last close() waits
  // for that (up to the port's closing_wait, 30 s by default) while flow control holds the line.
  // Wait for the queue within the limit; past it, drop what is still queued so close() returns.
  if (::isatty(fd.get()) == 1) {
    for (;;) {
      int queued = 0;
      if (::ioctl(fd.get(), TIOCOUTQ, &queued) != 0 || queued <= 0) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::tcflush(fd.get(), TCOFLUSH);
        return "error: serial write timed out";
      }
      // The queue has no readiness event of its own: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return "ok";
}

std::string wedge_send_keys(const config::DimDispatchSection& section, const json& record,
                            const std::filesystem::path& /*csv_folder*/, const DispatchEnv& env) {
  // The text goes on standard input: no shell, no argument, nothing to escape.
  const std::string text = render_dispatch_template(section.wedge_template, record);
  if (auto failed = run_xdotool({"type", "--file", "-"}, platform::Input::bytes(text), env.wedge_limit)) {
    return *failed;
  }
  if (section.wedge_enter) {
    if (auto failed = run_xdotool({"key", "Return"}, platform::Input::null(), env.wedge_limit)) return *failed;
  }
  return "ok";
}

json dispatch_channel_run(const config::DimDispatchSection& section, const json& record,
                          const std::filesystem::path& csv_folder, const DispatchEnv& env) {
  const auto channel = [&](bool enabled, Driver driver, std::string_view name) -> std::string {
    if (!enabled) return "off";
    return run_guarded(driver, name, section, record, csv_folder, env);
  };
  json result = json::object();
  result["csv"] = channel(section.csv_enabled, &csv_dispatch_append, "csv");
  result["serial"] = channel(section.serial_enabled, &serial_dispatch_write, "serial");
  result["wedge"] = channel(section.wedge_enabled, &wedge_send_keys, "wedge");
  return result;
}

json spawn_dispatch_output(const config::DimDispatchSection& section, const json& record,
                           const std::filesystem::path& csv_folder, const DispatchEnv& env) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<json> result;
    bool ended = false;
  };
  auto slot = std::make_shared<Slot>();
  try {
    // Detached on purpose: a slow channel keeps running after the caller stopped waiting.
    std::thread([slot, section, record, csv_folder, env] {
      std::optional<json> result;
      try {
        result = dispatch_channel_run(section, record, csv_folder, env);
      } catch (const std::exception& e) {
        kLog.error("panic: 量方结果输出线程: {}", e.what());
      } catch (...) {
        kLog.error("panic: 量方结果输出线程");
      }
      {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
        slot->ended = true;
      }
      slot->changed.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    const std::string text = error_text(e.code().value());
    return json{{"csv", text}, {"serial", text}, {"wedge", text}};
  }
  std::unique_lock lock(slot->mutex);
  slot->changed.wait_for(lock, env.worker_limit, [&] { return slot->ended; });
  if (slot->ended && slot->result) return std::move(*slot->result);
  return timeout_result();
}

std::string dispatch_test_channel(const config::DimDispatchSection& section, std::string_view channel,
                                  const json& record, const std::filesystem::path& csv_folder, const DispatchEnv& env) {
  Driver driver = nullptr;
  if (channel == "serial") driver = &serial_dispatch_write;
  if (channel == "wedge") driver = &wedge_send_keys;
  if (channel == "csv") driver = &csv_dispatch_append;
  if (driver == nullptr) return "error: unknown channel " + std::string(channel);
  return run_guarded(driver, channel, section, record, csv_folder, env);
}

json dispatch_test_sample(std::string_view measured_at, const std::optional<std::string>& station_code) {
  return json{
      {"subject_type", "item"},
      {"subject_ref", "TEST"},
      {"subject_code", "TEST"},
      {"station_code", station_code ? json(*station_code) : json(nullptr)},
      {"length_mm", 100},
      {"width_mm", 100},
      {"height_mm", 100},
      {"dim_volume_cm3", 1000},
      {"true_volume_cm3", 1000},
      {"weight_g", 1000},
      {"flags", json::array()},
      {"measured_at", measured_at},
      {"client_ref", "TEST"},
      {"method", "test"},
      {"calibration_state", "test"},
  };
}

Result<config::DimDispatchSection> validate_dispatch_section(const config::DimDispatchSection& current,
                                                             const json& patch) {
  // A patch that is no object changes no field, but the result is still checked: serial output
  // already on without a path stays refused.
  config::DimDispatchSection next = current;
  const auto get = [&](std::string_view key) { return member_of(patch, key); };

  const std::pair<std::string_view, bool config::DimDispatchSection::*> flags[] = {
      {"csv_enabled", &config::DimDispatchSection::csv_enabled},
      {"serial_enabled", &config::DimDispatchSection::serial_enabled},
      {"wedge_enabled", &config::DimDispatchSection::wedge_enabled},
      {"wedge_enter", &config::DimDispatchSection::wedge_enter},
  };
  for (const auto& [key, field] : flags) {
    if (const json* v = get(key); v != nullptr && v->is_boolean()) next.*field = v->get<bool>();
  }

  const std::pair<std::string_view, std::optional<std::string> config::DimDispatchSection::*> paths[] = {
      {"csv_dir", &config::DimDispatchSection::csv_dir},
      {"serial_path", &config::DimDispatchSection::serial_path},
  };
  for (const auto& [key, field] : paths) {
    const auto text = string_of(get(key));
    if (!text) continue;
    const auto trimmed = text::trim_white(*text);
    if (trimmed.empty()) {
      (next.*field).reset();
    } else {
      next.*field = std::string(trimmed);
    }
  }

  const std::pair<std::string_view, std::string config::DimDispatchSection::*> templates[] = {
      {"serial_template", &config::DimDispatchSection::serial_template},
      {"wedge_template", &config::DimDispatchSection::wedge_template},
  };
  for (const auto& [key, field] : templates) {
    auto text = string_of(get(key));
    if (!text) continue;
    if (text::is_blank(*text)) return fail("dispatch_template_empty");
    next.*field = std::move(*text);
  }

  if (const json* columns = get("csv_columns"); columns != nullptr && columns->is_array()) {
    std::vector<std::string> list;
    for (const auto& element : *columns) {
      const std::string name = element.is_string() ? element.get<std::string>() : std::string();
      const auto& known = known_csv_columns();
      if (!element.is_string() || std::find(known.begin(), known.end(), name) == known.end()) {
        return fail("dispatch_csv_unknown_column:" + name);
      }
      list.push_back(name);
    }
    if (list.empty()) return fail("dispatch_csv_columns_empty");
    next.csv_columns = std::move(list);
  }

  if (next.serial_enabled && (!next.serial_path || text::is_blank(*next.serial_path))) {
    return fail("dispatch_serial_path_required");
  }
  return next;
}

// ---- monthly counters ----

std::string dispatch_month_key(WallTime time) { return utc_date(time).substr(0, 7); }

json load_dispatch_stats(const std::filesystem::path& stats_path, const Clock& clock) {
  std::lock_guard guard(file_path_mutex(stats_path));
  return load_stats_unlocked(stats_path, clock);
}

void bump_monthly_counter(const std::filesystem::path& stats_path, std::string_view counter, const Clock& clock) {
  const std::string month = dispatch_month_key(clock.wall_now());
  std::lock_guard guard(file_path_mutex(stats_path));
  json stats = load_stats_unlocked(stats_path, clock);
  if (!stats.is_object()) stats = json::object();
  json months = json::object();
  if (const json* old = member_of(stats, "months"); old != nullptr && old->is_object()) months = *old;
  if (!months.contains(month)) months[month] = json{{"measured", 0}, {"rejected", 0}};
  if (json& entry = months[month]; entry.is_object()) {
    const std::int64_t old = counter_of(entry, counter);
    entry[std::string(counter)] = old == std::numeric_limits<std::int64_t>::max() ? old : old + 1;
  }
  stats["months"] = std::move(months);
  if (auto saved = records::dim::replace_file(stats_path, codec::json_text_indented(stats), "写入量方统计失败：",
                                              "替换量方统计失败：");
      !saved) {
    kLog.error("{}", saved.error().text);
  }
}

json monthly_usage_summary(const std::filesystem::path& stats_path, const Clock& clock) {
  const std::string month = dispatch_month_key(clock.wall_now());
  const json stats = load_dispatch_stats(stats_path, clock);
  const json* months = member_of(stats, "months");
  const json* entry = months != nullptr ? member_of(*months, month) : nullptr;
  const auto count = [&](std::string_view key) { return entry != nullptr ? counter_of(*entry, key) : 0; };
  return json{{"month", month}, {"measured", count("measured")}, {"rejected", count("rejected")}};
}

}  // namespace corvane::dimensioning
