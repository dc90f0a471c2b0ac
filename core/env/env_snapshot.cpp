/*
 * Collects facts about the machine (system, ffmpeg, Python, clock offset, disk space) into one
 * JSON report and hashes it into a fingerprint. The probe starts child processes and sends an HTTP
 * request, so the cache runs it on the blocking pool. A tool or value that is not found becomes a
 * default, a null, a reason or a missing key in the report. The cache reuses a fresh snapshot and
 * compares its fingerprint with the one last marked as sent for a key. Marking is a separate call,
 * so refresh keeps offering a summary until the caller has confirmed it. A mutex guards the
 * cache's state and is not held while a probe runs.
 */
#include "core/env/env_snapshot.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/core.h>

#include "core/base/hash.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_optional.hpp"
#include "core/base/text.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::env {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The clock probe only needs the response head; a REST root may answer with a large document.
constexpr std::size_t kClockProbeBodyCap = 64 * 1024;

// One line without indentation. Bytes that are not valid UTF-8 are replaced, since the default
// handler would throw on them. The fingerprint is taken over this form, so changing it changes
// every fingerprint.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether `inner` lies in `folder`: the folder's components lead the path's.
bool lies_in(const fs::path& inner, const fs::path& folder) {
  // Comparing whole components keeps "/opt/app2/python" out of "/opt/app", which a text prefix
  // would let in. A path equal to the folder counts as inside. Only the path texts are compared;
  // the file system is not asked.
  auto it = inner.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing "/"
    if (it == inner.end() || it->native() != part.native()) return false;
    ++it;
  }
  return true;
}

// Index of `word` in `names`, compared without ASCII case; -1 when absent.
template <std::size_t N>
int name_index(std::string_view word, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text::ascii_iequal(word, names[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Exactly `min`..`max` ASCII digits.
std::optional<unsigned> digits(std::string_view text, std::size_t min, std::size_t max) {
  // Signs and blanks are refused. The callers ask for at most four digits, so the value cannot
  // overflow; a `max` of ten or more could.
  if (text.size() < min || text.size() > max) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

bool pdf_engine_present(const EnvProbeOptions& options) {
  // Without a check in the options the engine is reported as absent.
  return options.pdf_engine_check ? options.pdf_engine_check() : false;
}

// ---------------------------------------------------------------------------------------------
// ffmpeg

std::optional<std::string> parse_ffmpeg_version_line(std::string_view line) {
  constexpr std::string_view kPrefix = "ffmpeg version ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const auto words = text::words(line.substr(kPrefix.size()));
  if (words.empty()) return std::nullopt;
  std::string_view word = words[0];
  if (word.starts_with('n')) word.remove_prefix(1);
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  return std::string(word);
}

std::string ffmpeg_resolved_from(const std::optional<fs::path>& accepted, const std::vector<fs::path>& shipped) {
  if (!accepted) return "none";
  // Asked before the Homebrew test, so a shipped copy stays "bundled" even when its folder lies
  // under a Homebrew path. Of the others, "/opt/homebrew/bin/ffmpeg" gives "homebrew" and
  // "/usr/bin/ffmpeg" gives "system".
  if (std::any_of(shipped.begin(), shipped.end(), [&](const fs::path& p) { return same_path(p, *accepted); })) {
    return "bundled";
  }
  const std::string text = accepted->string();
  if (text.find("/homebrew/") != std::string::npos || text.starts_with("/opt/homebrew") ||
      text.find("\\Homebrew\\") != std::string::npos) {
    return "homebrew";
  }
  return "system";
}

FfmpegFacts probe_ffmpeg(const std::vector<fs::path>& candidates, const std::vector<fs::path>& shipped,
                         std::chrono::milliseconds timeout) {
  FfmpegFacts facts;
  auto working = first_working_ffmpeg(candidates, timeout);
  if (!working) return facts;
  facts.path = working->path;
  // Uses the output of the run that showed the candidate to work, so no further start is needed.
  // An unfamiliar first line leaves the version empty but keeps the path.
  if (const auto lines = text::lines(working->version_output); !lines.empty()) {
    facts.version = parse_ffmpeg_version_line(lines.front());
  }
  // Only whether a listing started counts here, not how it exited; one that did not start lacks all.
  const auto listed = [&](const char* option, const char* kind, std::span<const std::string_view> needed) {
    const auto listing = run_hidden(working->path.string(), {"-hide_banner", option}, timeout);
    for (std::string_view name : needed) {
      if (listing && find_key_value_line(listing->output, name)) continue;
      // A missing encoder is listed as "encoder:" and its name; the prefix keeps encoders, muxers
      // and filters apart in the one list.
      facts.missing.push_back(fmt::format("{}:{}", kind, name));
    }
    return listing;
  };
  listed("-encoders", "encoder", kFfmpegNeededEncoders);
  listed("-muxers", "muxer", kFfmpegNeededMuxers);
  // The filter listing is used a second time for drawtext, which has a field of its own. If the
  // listing did not start, that field keeps its default.
  if (const auto filters = listed("-filters", "filter", kFfmpegNeededFilters)) {
    facts.drawtext = find_key_value_line(filters->output, "drawtext");
  }
  facts.resolved_from = ffmpeg_resolved_from(facts.path, shipped);
  return facts;
}

// ---------------------------------------------------------------------------------------------
// Python

const std::string_view kPythonProbeScript =
    "import sys\n"
    "print('PYVER=' + sys.version.split()[0])\n"
    "try:\n"
    " import numpy\n"
    " print('NUMPY=OK ' + numpy.__version__)\n"
    "except Exception:\n"
    " print('NUMPY=MISSING')\n"
    "try:\n"
    " import scipy\n"
    " print('SCIPY=OK ' + scipy.__version__)\n"
    "except Exception:\n"
    " print('SCIPY=MISSING')\n";

// Lines are told apart by their prefix. "NUMPY=OK 1.26.4" sets only the flag and drops the
// module's version, while "NUMPY=MISSING" matches nothing and leaves the default. Other output,
// such as a warning, is passed over.
PythonProbeOutput parse_python_probe_output(std::string_view text) {
  PythonProbeOutput out;
  for (auto line : text::lines(text)) {
    if (line.starts_with("NUMPY=OK")) {
      out.numpy = true;
    } else if (line.starts_with("SCIPY=OK")) {
      out.scipy = true;
    } else if (line.starts_with("PYVER=")) {
      // Six is the length of "PYVER=", so "PYVER=3.11.4" gives "3.11.4"; a blank rest leaves the
      // version unset.
      const auto version = text::trim_white(line.substr(6));
      if (!version.empty()) out.version = std::string(version);
    }
  }
  return out;
}

PythonSidecar probe_python_sidecar(std::string_view setting, const std::optional<fs::path>& program_folder,
                                   std::chrono::milliseconds timeout) {
  PythonSidecar sidecar;
  const std::string interpreter(text::trim_white(setting));
  // An empty setting names no program, which cannot start: the same "none" as a failed start.
  if (interpreter.empty()) return sidecar;
  // The script goes in as one "-c" argument, so no script file is needed. A single start answers
  // three questions: whether the interpreter runs, its version, and which modules it can import.
  const auto output = run_hidden_command(interpreter, {"-c", std::string(kPythonProbeScript)}, timeout);
  if (!output) return sidecar;
  const auto parsed = parse_python_probe_output(*output);
  const fs::path path(interpreter);
  // "embedded" needs a known program folder and an absolute path inside it. A bare name such as
  // "python3" is "system", wherever the search finds it.
  sidecar.mode = (program_folder && path.is_absolute() && lies_in(path, *program_folder)) ? "embedded" : "system";
  sidecar.present = true;
  sidecar.version = parsed.version;
  sidecar.numpy = parsed.numpy;
  sidecar.scipy = parsed.scipy;
  return sidecar;
}

// ---------------------------------------------------------------------------------------------
// Clock offset

std::optional<std::int64_t> parse_http_date_ms(std::string_view value) {
  using namespace std::chrono;
  // Lets through tabs and printable ASCII only. Where char is signed, bytes from 0x80 up are
  // negative and fail the comparison too.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Runs of blanks separate the tokens. "Sun, 06 Nov 1994 08:49:37 GMT" gives "Sun,", "06", "Nov",
  // "1994", "08:49:37" and "GMT", and in the end 784111777000.
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == ' ' || value[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < value.size() && value[j] != ' ' && value[j] != '\t') ++j;
    tokens.push_back(value.substr(i, j - i));
    i = j;
  }
  // Index of the day-of-month token: 1 when the day name stands alone as "Sun,", 0 when there is
  // no day name or it is joined to the day.
  std::size_t k = 0;
  int weekday = -1;
  if (!tokens.empty() && tokens[0].find(',') != std::string_view::npos) {
    // The blank after the day name's comma is optional.
    const auto comma = tokens[0].find(',');
    weekday = name_index(tokens[0].substr(0, comma), kDays);
    if (weekday < 0) return std::nullopt;
    const auto rest = tokens[0].substr(comma + 1);
    if (rest.empty()) {
      k = 1;
    } else {
      // "Sun,06" is cut down to "06" in place, so `k` stays 0 and the same five positions follow.
      tokens[0] = rest;
    }
  }
  // Day, month, year, time and zone, with nothing before or after them; a missing zone or an extra
  // word is refused.
  if (tokens.size() != k + 5) return std::nullopt;
  const auto day = digits(tokens[k], 1, 2);
  const int month = name_index(tokens[k + 1], kMonths);
  const auto year_num = digits(tokens[k + 2], 4, 4);
  const std::string_view time = tokens[k + 3];
  // The zone must be exactly "GMT", although day and month names match in any case.
  if (!day || month < 0 || !year_num || *year_num < 1900 || tokens[k + 4] != "GMT") return std::nullopt;
  // Either "08:49" or "08:49:37". The length has to be settled first, because the next line reads
  // positions 2 and 5.
  if (time.size() != 5 && time.size() != 8) return std::nullopt;
  if (time[2] != ':' || (time.size() == 8 && time[5] != ':')) return std::nullopt;
  const auto hour = digits(time.substr(0, 2), 2, 2);
  const auto minute = digits(time.substr(3, 2), 2, 2);
  const auto second = time.size() == 8 ? digits(time.substr(6, 2), 2, 2) : std::optional<unsigned>(0);
  // A leap second written as 60 is refused as well.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // name_index counts from 0 and chrono months from 1, hence the added one.
  const year_month_day ymd{year{static_cast<int>(*year_num)}, std::chrono::month{static_cast<unsigned>(month + 1)},
                           std::chrono::day{*day}};
  // Refuses days the month does not have, such as 30 Feb or day 0, before the date is turned into
  // a day count.
  if (!ymd.ok()) return std::nullopt;
  const sys_days date{ymd};
  // c_encoding counts from Sunday as 0, which is why kDays has to begin with "Sun". A day name
  // that contradicts the date voids the whole value.
  if (weekday >= 0 && std::chrono::weekday{date}.c_encoding() != static_cast<unsigned>(weekday)) {
    return std::nullopt;
  }
  const auto at = date + hours{*hour} + minutes{*minute} + seconds{*second};
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

// Assumes the server stamped its answer half-way between send and arrival. With 1000, 1200 and a
// server time of 6100 the midpoint is 1100 and the offset 5000; a positive offset means the server
// is ahead. An HTTP date has whole seconds, so the result is no finer than that.
std::int64_t clock_offset_ms(std::int64_t t0_ms, std::int64_t t1_ms, std::int64_t server_ms) {
  return server_ms - (t0_ms + t1_ms) / 2;
}

// Drops any number of trailing slashes, so exactly one stands between base and path.
std::string clock_probe_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/rest/v1/";
}

std::optional<std::int64_t> measure_clock_offset(const CloudCoordinates& cloud, const Clock& clock,
                                                 std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  if (cloud.base_url.empty() || cloud.anon_key.empty()) return std::nullopt;
  net::HttpRequest request;
  request.method = "GET";
  request.url = clock_probe_url(cloud.base_url);
  request.headers = {{"apikey", cloud.anon_key}, {"Authorization", "Bearer " + cloud.anon_key}};
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  request.max_body_bytes = kClockProbeBodyCap;
  request.cut_body_at_cap = true;

  // Both clocks are read right before the send. The delay is measured on the steady clock and
  // added to the wall time, so a wall clock set during the request does not shift the arrival
  // time. A head stamped before the send counts as no delay.
  const auto sent_mono = steady_clock::now();
  const WallTime sent_wall = clock.wall_now();
  const auto response = net::http_request(request);
  // Only a failed request ends here. The status is not looked at, because a refusal with a Date
  // header tells the time just as well.
  if (!response) return std::nullopt;
  // The head's arrival, moved from the steady clock onto the wall clock of the send.
  const auto head_after =
      response->headers_at > sent_mono ? response->headers_at - sent_mono : steady_clock::duration{};
  const WallTime head_wall = sent_wall + duration_cast<nanoseconds>(head_after);
  const auto date = response->header("Date");
  if (!date) return std::nullopt;
  const auto server = parse_http_date_ms(*date);
  if (!server) return std::nullopt;
  const auto t0 = floor<milliseconds>(sent_wall.time_since_epoch()).count();
  const auto t1 = floor<milliseconds>(head_wall.time_since_epoch()).count();
  return clock_offset_ms(t0, t1, *server);
}

// ---------------------------------------------------------------------------------------------
// Report

std::string format_collected_at(WallTime time) { return format_rfc3339(time, TimeForm::kOffset); }

// The byte 0xff never occurs in valid UTF-8, so as a separator it keeps "ab" and "c" apart from
// "a" and "bc". Object keys are kept sorted by nlohmann::json, so the order in which the report is
// filled does not matter. The report includes its collection time, so a new collection normally
// gives a new fingerprint.
std::uint64_t env_fingerprint(std::string_view os_version, std::string_view arch, const json& report) {
  std::string bytes;
  bytes.append(os_version);
  bytes.push_back('\xff');
  bytes.append(arch);
  bytes.push_back('\xff');
  bytes.append(compact(report));
  bytes.push_back('\xff');
  return siphash13(bytes);
}

EnvSnapshot make_env_snapshot(std::string os_version, std::string arch, json report) {
  EnvSnapshot snapshot{std::move(os_version), std::move(arch), std::move(report), 0};
  // Hashes the snapshot's own fields, because the parameters have just been moved from.
  snapshot.fingerprint = env_fingerprint(snapshot.os_version, snapshot.arch, snapshot.report);
  return snapshot;
}

// The fingerprint stays out of the summary; within this code it serves only the cache's
// comparison.
json env_summary_json(const EnvSnapshot& snapshot) {
  json summary = json::object();
  summary["os_version"] = snapshot.os_version;
  summary["arch"] = snapshot.arch;
  summary["env_report"] = snapshot.report;
  return summary;
}

EnvSnapshot probe_env_snapshot_blocking(const EnvInputs& inputs, const EnvProbeOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();

  // 1. Operating system.
  const OsFacts os = os_facts(options.facts);

  // 2. ffmpeg.
  const auto shipped = shipped_ffmpeg_candidates(inputs.program_folder);
  // `candidates` is the list that gets tried, while `shipped` only serves to label the one that
  // worked.
  const auto candidates = resolve_ffmpeg_path(FfmpegSearch{inputs.program_folder, options.fixed_ffmpeg});
  const FfmpegFacts ffmpeg = probe_ffmpeg(candidates, shipped, options.child_timeout);

  // 3. Report start.
  json report = json::object();
  report["v"] = 1;
  // An unknown build is written as null, so the key is present either way.
  report["os"] = {{"family", os.name},
                  {"version", os.version},
                  {"build", codec::value_or_null(os.build)},
                  {"baseline_ok", os_baseline_ok(os.version)}};
  report["ffmpeg"] = {{"drawtext", ffmpeg.drawtext},
                      {"resolved_from", ffmpeg.resolved_from},
                      {"version", codec::value_or_null(ffmpeg.version)},
                      {"missing", ffmpeg.missing}};
  report["pdfium"] = {{"present", pdf_engine_present(options)}};

  // 4. The measuring helper's interpreter.
  const PythonSidecar python =
      probe_python_sidecar(inputs.python_setting, inputs.program_folder, options.child_timeout);
  report["python_sidecar"] = {{"mode", python.mode},
                              {"present", python.present},
                              {"version", codec::value_or_null(python.version)},
                              {"numpy", python.numpy},
                              {"scipy", python.scipy}};

  // 5. Stamp.
  report["camera_permission"] = "unknown";
  report["collected_at"] = format_collected_at(clock.wall_now());

  // 7. Clock offset to the cloud backend.
  // Without it, why not: the station has no backend yet, or the backend gave no usable time.
  if (inputs.cloud && !inputs.cloud->base_url.empty() && !inputs.cloud->anon_key.empty()) {
    // The report gets either an offset or a reason for its absence, never both: "unreachable"
    // here, "not_paired" when no backend address or key is set.
    if (const auto offset = measure_clock_offset(*inputs.cloud, clock, options.http_timeout)) {
      report["clock_offset_ms"] = *offset;
    } else {
      report["clock_unmeasured"] = "unreachable";
    }
  } else {
    report["clock_unmeasured"] = "not_paired";
  }

  // 8. Recordings volume.
  if (const auto space = storage_space(inputs.recordings_folder)) {
    // If the volume's space cannot be read, the whole "storage" key is left out rather than filled
    // with zeros.
    report["storage"] = {{"recordings_free_bytes", space->free_bytes}, {"recordings_total_bytes", space->total_bytes}};
  }

  return make_env_snapshot(os.description, os.machine, std::move(report));
}

boost::asio::awaitable<EnvSnapshot> probe_env_snapshot_for_tests(EnvInputs inputs) {
  // The job owns the inputs, since it runs on another thread.
  auto job = [inputs = std::move(inputs)] { return probe_env_snapshot_blocking(inputs); };
  co_return co_await runtime::run_blocking(std::move(job));
}

// ---------------------------------------------------------------------------------------------
// Cache

EnvSnapshotCache::EnvSnapshotCache(std::shared_ptr<const Clock> clock, Probe probe)
    : clock_(clock ? std::move(clock) : system_clock_ptr()), probe_(std::move(probe)) {
  // An empty probe would throw when called, so the real one with default options takes its place.
  if (!probe_) probe_ = [](const EnvInputs& inputs) { return probe_env_snapshot_blocking(inputs); };
}

boost::asio::awaitable<EnvSnapshot> EnvSnapshotCache::collect(EnvInputs inputs) {
  std::optional<EnvSnapshot> cached;
  {
    // Held only while the snapshot is copied. A std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on a different one after an await.
    std::lock_guard lock(mutex_);
    // The age is cut to whole seconds, so 9.9 s counts as 9. It comes from the monotonic clock and
    // is not affected by wall clock changes. After invalidate the time is empty, which forces a
    // new collection.
    if (snapshot_ && taken_at_ &&
        std::chrono::duration_cast<std::chrono::seconds>(clock_->mono_now() - *taken_at_) < kFreshFor) {
      cached = snapshot_;
    }
  }
  if (cached) co_return std::move(*cached);

  // Collected without the lock; callers that race both collect, and the later store wins.
  auto job = [probe = probe_, inputs = std::move(inputs)] { return probe(inputs); };
  // If the probe throws, nothing is stored and the earlier snapshot stays as it was.
  EnvSnapshot fresh = co_await runtime::run_blocking(std::move(job));
  {
    std::lock_guard lock(mutex_);
    snapshot_ = fresh;
    // Freshness counts from the end of the collection, so a slow probe does not use up part of it.
    taken_at_ = clock_->mono_now();
  }
  co_return fresh;
}

boost::asio::awaitable<std::optional<json>> EnvSnapshotCache::refresh(std::string key, EnvInputs inputs) {
  const EnvSnapshot snapshot = co_await collect(std::move(inputs));
  std::optional<json> summary;
  {
    std::lock_guard lock(mutex_);
    const auto it = sent_.find(key);
    // A summary is returned for a key never marked or marked with another fingerprint. None means
    // this snapshot was already sent under the key. Nothing is recorded here; that is left to
    // mark_sent.
    if (it == sent_.end() || it->second != snapshot.fingerprint) summary = env_summary_json(snapshot);
  }
  co_return summary;
}

boost::asio::awaitable<json> EnvSnapshotCache::current_summary_for_tests(EnvInputs inputs) {
  const EnvSnapshot snapshot = co_await collect(std::move(inputs));
  co_return env_summary_json(snapshot);
}

void EnvSnapshotCache::mark_sent(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Before the first collection there is no fingerprint to record, and the call does nothing.
  if (!snapshot_) return;
  // Records the snapshot held at this moment, so the call belongs right after the summary was
  // delivered. A std::string for the key is built only when the entry is new.
  const auto it = sent_.find(key);
  if (it != sent_.end()) {
    it->second = snapshot_->fingerprint;
  } else {
    sent_.emplace(std::string(key), snapshot_->fingerprint);
  }
}

void EnvSnapshotCache::invalidate() {
  std::lock_guard lock(mutex_);
  // Only the time is dropped. The snapshot and the sent marks stay, so mark_sent still works for a
  // summary already on its way.
  taken_at_.reset();
}

std::optional<std::uint64_t> EnvSnapshotCache::sent_fingerprint_for_tests(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = sent_.find(key);
  if (it == sent_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::env
