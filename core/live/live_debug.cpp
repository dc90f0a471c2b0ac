#include "core/live/live_debug.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/hash.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/config_store.hpp"
#include "core/env/identity.hpp"
#include "core/logging/logging.hpp"

namespace corvane::live {

namespace fs = std::filesystem;

const std::string_view kLiveDebugTemplate = R"tpl(# Quillory Hub 直播调试参数（live-debug.toml）——改完重启 Hub 生效。
# 每个旋钮带安全范围：越界/非法自动回落默认值并在 hub.log 落一行。
# debug_params_visible：总开关，只动可见性不动生效值。设 false 后
# 本文件旋钮不再被采纳，但 Hub 继续用最后生效的那组参数（不回落
# 默认）。restore_factory_defaults：独立动作，设 true 并重启一次
# 即全旋钮恢复出厂默认（与上面的可见性开关是两条路径）。
# 环境变量 CORVANE_LIVE_CLAIM_POLL_SECS / CORVANE_LIVE_LOG_LEVEL
# 若设置，压过本文件对应旋钮。
#
# debug_params_visible = true
# restore_factory_defaults = false
#
# 领取兜底轮询间隔秒（默认 5，范围 1-15；原写死 15）
# claim_poll_interval_secs = 5
# 直播步级日志级别（默认 info；许 trace/debug/info/warn/error）
# live_log_level = "info"
# peer 等 offer 截止秒（默认 90，范围 10-300）
# peer_offer_wait_secs = 90
# peer ICE 连接截止秒（默认 45，范围 5-180）
# peer_connect_deadline_secs = 45
# peer 断开宽限秒（默认 10，范围 2-60）
# peer_disconnect_grace_secs = 10
# bridge 信令轮询间隔毫秒（默认 500，范围 100-2000）
# signal_poll_interval_ms = 500
# bridge 信令连续失败上限次（默认 120，范围 10-600）
# signal_poll_max_failures = 120
# 计量回填间隔秒（默认 15，范围 5-120）
# meter_report_interval_secs = 15
# peer 诊断排干等待秒（默认 2，范围 1-10）
# peer_diag_drain_timeout_secs = 2
# ingest tap 读超时秒（默认 2，范围 1-10）
# tap_read_timeout_secs = 2
# ingest 回收宽限秒（默认 30，范围 5-300）
# ingest_idle_grace_secs = 30
# fork 真帧探针裁决延时秒（默认 25，范围 5-120）
# fork_frame_probe_delay_secs = 25
# 流健康首探延时秒（默认 45，范围 10-300）
# stream_health_first_delay_secs = 45
# 流健康复探间隔秒（默认 1800，范围 60-86400）
# stream_health_recheck_secs = 1800
# 转推健康首探延时秒（默认 8，范围 3-30；起流早窗内转推腿探针
# 首探——须落在观看端起播窗内，失败会话被收口前先落真码）
# relay_health_first_delay_secs = 8
# 转推健康复探间隔秒（默认 10，范围 5-60；起流早窗内复探）
# relay_health_recheck_secs = 10
# 转推零证据裁决宽限秒（默认 25，范围 10-120；path 已就绪而转推
# 步零证据满此时长，落 no_push_evidence 裁决）
# no_push_evidence_grace_secs = 25
# 中继无观看自停秒（默认 60，范围 10-600）
# relay_idle_autostop_secs = 60
# mediamtx API 超时秒（默认 3，范围 1-30）
# mediamtx_api_timeout_secs = 3
# mediamtx 短探针超时毫秒（默认 700，范围 100-5000）
# mediamtx_probe_timeout_ms = 700
# mediamtx 拉起确认截止秒（默认 3，范围 1-30）
# mediamtx_start_wait_secs = 3
# mediamtx 自检超时秒（默认 2，范围 1-10）
# mediamtx_program_probe_secs = 2
# 领取看门狗裁决截止秒（默认 120，范围 30-600）
# verdict_deadline_secs = 120
# 信号健康时领取兜底间隔秒（默认 60，范围 30-600；信号化领取的
# 兜底档——信号通道健康时两领取轮按本值±50% 抖动兜底，不健康时
# 自动回落上面的 claim_poll_interval_secs）
# claim_fallback_interval_secs = 60
# Realtime 兜底腿基础间隔秒（默认 30，范围 10-120；打印通道
# Realtime 不可用时的轮询基础节奏，实际间隔带 ±50% 抖动）
# sync_fallback_interval_secs = 30
# 日志拉取单单处理超时秒（默认 300，范围 30-1800）
# log_pull_process_timeout_secs = 300
)tpl";

namespace {

const logging::Logger kLog{"corvane_core::live_debug"};

constexpr std::string_view kDefault = "default";
constexpr std::string_view kFile = "file";
constexpr std::string_view kEnv = "env";
constexpr std::string_view kSnapshot = "snapshot";
constexpr std::string_view kDefaultLevel = "info";

enum class Mode { kNormal, kRestore, kHidden };

// What the file stage found.
struct FileOutcome {
  enum class Kind { kMissing, kUnreadable, kParsed } kind = Kind::kMissing;
  std::string error;                            // kUnreadable
  std::optional<codec::TomlDocument> document;  // kParsed
};

// The folder with its missing parents; the last one private (0700) when it is created here.
Status create_config_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  if (!fs::is_directory(folder, ec)) return fail(std::make_error_code(std::errc::not_a_directory).message());
  return ok();
}

FileOutcome file_stage(const LiveDebugInputs& inputs) {
  FileOutcome outcome;
  if (!inputs.config_folder) {
    kLog.warn("live-debug: 模板文件生成失败（不影响启动）: 建配置目录失败: {}", inputs.config_folder.error().text);
    return outcome;
  }
  const fs::path path = *inputs.config_folder / kLiveDebugFileName;
  std::error_code ec;
  const bool exists = fs::exists(path, ec) && !ec;
  if (!exists) {
    if (const Status made = create_config_folder(*inputs.config_folder); !made) {
      kLog.warn("live-debug: 模板文件生成失败（不影响启动）: 建配置目录失败: {}", made.error().text);
    } else if (const Status written = write_file_atomic(path, kLiveDebugTemplate); !written) {
      kLog.warn("live-debug: 模板文件生成失败（不影响启动）: 写模板失败: {}", written.error().text);
    }
    return outcome;
  }
  outcome.kind = FileOutcome::Kind::kUnreadable;
  const auto bytes = read_whole_file(path);
  if (!bytes) {
    outcome.error = "读取失败: " + errno_text(bytes.error());
    return outcome;
  }
  if (!text::is_valid_utf8(*bytes)) {
    outcome.error = "读取失败: stream did not contain valid UTF-8";
    return outcome;
  }
  auto document = codec::TomlDocument::parse(*bytes);
  if (!document) {
    outcome.error = "TOML 解析失败: " + document.error().text;
    return outcome;
  }
  outcome.kind = FileOutcome::Kind::kParsed;
  outcome.document = std::move(*document);
  return outcome;
}

std::string json_quoted(std::string_view text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

// The knobs being resolved, with the source of each.
struct Resolution {
  LiveDebugParams params = default_live_debug_params();
  std::array<std::string_view, LIVE_KNOB_TABLE.size()> sources;
  std::string_view level_source = kDefault;
  std::vector<std::string> warnings;
  Mode mode = Mode::kNormal;
  bool env_accepted = false;

  Resolution() { sources.fill(kDefault); }

  void set_all_sources(std::string_view source) {
    sources.fill(source);
    level_source = source;
  }
};

void resolve_file(const FileOutcome& outcome, const std::optional<LiveDebugParams>& previous, Resolution& r) {
  if (outcome.kind == FileOutcome::Kind::kMissing) {
    r.warnings.push_back(
        fmt::format("live-debug: 配置文件 {} 缺失，全旋钮取默认（已生成模板文件供调参）", kLiveDebugFileName));
    return;
  }
  if (outcome.kind == FileOutcome::Kind::kUnreadable) {
    r.warnings.push_back(fmt::format("live-debug: 配置文件 {} 损坏（{}），全旋钮回落默认、不影响启动",
                                     kLiveDebugFileName, outcome.error));
    return;
  }
  const codec::TomlDocument& doc = *outcome.document;
  using Type = codec::TomlValue::Type;
  const auto restore = doc.root_value("restore_factory_defaults");
  if (restore && restore->type == Type::kBoolean && restore->boolean) {
    r.mode = Mode::kRestore;
    r.warnings.push_back(
        "live-debug: restore_factory_defaults=true，全部旋钮恢复出厂默认（独立动作、与可见性开关无关）");
    return;
  }
  const auto visible = doc.root_value("debug_params_visible");
  if (visible && visible->type == Type::kBoolean && !visible->boolean) {
    r.mode = Mode::kHidden;
    if (previous) {
      r.params = *previous;
      r.set_all_sources(kSnapshot);
    }
    r.warnings.push_back(fmt::format(
        "live-debug: debug_params_visible=false，调试参数组已收起（仅可见性）；运行时继续用最后生效参数 claim_poll_interval_secs={} live_log_level={}（不回落默认）",
        r.params.claim_poll_interval_secs, r.params.live_log_level));
    return;
  }
  for (std::size_t i = 0; i < LIVE_KNOB_TABLE.size(); ++i) {
    const LiveKnobSpec& knob = LIVE_KNOB_TABLE[i];
    const auto value = doc.root_value(knob.name);
    if (!value) continue;
    if (value->type == Type::kInteger && value->integer >= 0 &&
        static_cast<std::uint64_t>(value->integer) >= knob.min &&
        static_cast<std::uint64_t>(value->integer) <= knob.max) {
      knob.write(r.params, static_cast<std::uint64_t>(value->integer));
      r.sources[i] = kFile;
      continue;
    }
    r.warnings.push_back(fmt::format("live-debug: 旋钮 {} 原值 {} 越界/非法（安全范围 {}–{}），回落默认 {}", knob.name,
                                     value->notation, knob.min, knob.max, knob.default_value));
  }
  if (const auto level = doc.root_value("live_log_level")) {
    std::optional<std::string> word;
    if (level->type == Type::kString) word = normalize_live_log_level(level->text);
    if (word) {
      r.params.live_log_level = std::move(*word);
      r.level_source = kFile;
    } else {
      r.warnings.push_back(
          fmt::format("live-debug: 旋钮 live_log_level 原值 {} 非法（许 trace/debug/info/warn/error），回落默认 info",
                      level->notation));
    }
  }
}

void apply_environment(const LiveDebugInputs& inputs, Resolution& r) {
  const LiveKnobSpec& poll = LIVE_KNOB_TABLE[0];
  if (inputs.claim_poll_secs) {
    const auto value = text::parse_u64(text::trim_white(*inputs.claim_poll_secs));
    if (value && *value >= poll.min && *value <= poll.max) {
      poll.write(r.params, *value);
      r.sources[0] = kEnv;
      r.env_accepted = true;
    } else {
      r.warnings.push_back(
          fmt::format("live-debug: env {} 原值 {} 越界/非法（安全范围 {}–{}），忽略 env、保留已解析值 {}",
                      kClaimPollEnv, json_quoted(*inputs.claim_poll_secs), poll.min, poll.max, poll.read(r.params)));
    }
  }
  if (inputs.log_level) {
    if (auto word = normalize_live_log_level(*inputs.log_level)) {
      r.params.live_log_level = std::move(*word);
      r.level_source = kEnv;
      r.env_accepted = true;
    } else {
      r.warnings.push_back(
          fmt::format("live-debug: env {} 原值 {} 非法（许 trace/debug/info/warn/error），忽略 env、保留已解析值 {}",
                      kLogLevelEnv, json_quoted(*inputs.log_level), r.params.live_log_level));
    }
  }
}

// A knob's seconds as a duration; values past what nanoseconds hold (only a remembered copy can
// carry them) are cut to about 285 years.
std::chrono::nanoseconds knob_seconds(std::uint64_t secs) {
  constexpr std::uint64_t kMax = 9'000'000'000;
  return std::chrono::seconds{static_cast<std::int64_t>(std::min(secs, kMax))};
}

}  // namespace

std::uint64_t elapsed_secs(MonoTime from, MonoTime now) {
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

LiveDebugParams default_live_debug_params() {
  LiveDebugParams params;
  params.live_log_level = std::string(kDefaultLevel);
  for (const LiveKnobSpec& knob : LIVE_KNOB_TABLE) knob.write(params, knob.default_value);
  return params;
}

std::optional<std::string> normalize_live_log_level(std::string_view text) {
  std::string word = text::ascii_lower(text::trim_white(text));
  for (const std::string_view allowed : {"trace", "debug", "info", "warn", "error"}) {
    if (word == allowed) return word;
  }
  return std::nullopt;
}

LiveDebugInputs process_live_debug_inputs() {
  LiveDebugInputs inputs;
  inputs.config_folder = config::config_dir();
  inputs.claim_poll_secs = env::env_utf8(kClaimPollEnv);
  inputs.log_level = env::env_utf8(kLogLevelEnv);
  return inputs;
}

LiveDebugLoad ensure_live_debug_file(const std::optional<LiveDebugParams>& previous, const LiveDebugInputs& inputs) {
  const FileOutcome outcome = file_stage(inputs);
  Resolution r;
  resolve_file(outcome, previous, r);
  apply_environment(inputs, r);

  LiveDebugLoad load;
  const auto entry = [&](std::size_t i) {
    const LiveKnobSpec& knob = LIVE_KNOB_TABLE[i];
    load.effective.push_back(
        LiveDebugEntry{std::to_string(knob.read(r.params)), std::string(knob.name), std::string(r.sources[i])});
  };
  entry(0);
  load.effective.push_back(LiveDebugEntry{r.params.live_log_level, "live_log_level", std::string(r.level_source)});
  for (std::size_t i = 1; i < LIVE_KNOB_TABLE.size(); ++i) entry(i);
  std::vector<std::string> overridden_values;
  for (const LiveDebugEntry& e : load.effective) {
    if (e.source != kEnv) continue;
    load.env_overridden_knobs.push_back(e.name);
    overridden_values.push_back(e.name + "=" + e.value);
  }
  if (r.mode == Mode::kRestore && !overridden_values.empty()) {
    r.warnings.push_back(fmt::format(
        "live-debug: restore_factory_defaults 只清文件侧，以下旋钮仍被 env 覆盖、其 env 生效值继续生效（未被恢复出厂清除）：{}",
        fmt::join(overridden_values, ", ")));
  }
  if (r.mode != Mode::kHidden || r.env_accepted) load.snapshot = r.params;
  load.params = std::move(r.params);
  load.warnings = std::move(r.warnings);
  load.debug_params_hidden = r.mode == Mode::kHidden;
  load.restore_factory_applied = r.mode == Mode::kRestore;
  return load;
}

std::vector<std::string> log_live_debug_state(const LiveDebugLoad& load) {
  const bool all_defaults = std::all_of(load.effective.begin(), load.effective.end(),
                                        [](const LiveDebugEntry& e) { return e.source == "default"; });
  if (all_defaults && !load.debug_params_hidden && !load.restore_factory_applied && load.env_overridden_knobs.empty()) {
    return {std::string(kLiveDebugAllDefaultsLine)};
  }
  std::vector<std::string> lines;
  lines.reserve(load.effective.size() + 1);
  for (const LiveDebugEntry& e : load.effective) {
    lines.push_back(fmt::format("live-debug: effective {}={} source={}", e.name, e.value, e.source));
  }
  lines.push_back(
      fmt::format("live-debug: state debug_params_hidden={} restore_factory_applied={} env_overridden_knobs=[{}]",
                  load.debug_params_hidden, load.restore_factory_applied, fmt::join(load.env_overridden_knobs, ",")));
  return lines;
}

LiveDebugParams LiveDebugStore::current() const {
  std::shared_lock lock(mutex_);
  if (params_) return *params_;
  lock.unlock();
  return default_live_debug_params();
}

void LiveDebugStore::store(LiveDebugParams params) {
  std::unique_lock lock(mutex_);
  params_ = std::move(params);
}

LiveDebugStore& live_debug_store() {
  // process-wide: the values of the process's one live-debug.toml file, read by every live path
  static LiveDebugStore store;
  return store;
}

void live_debug_state_changed(const LiveDebugParams& params) { live_debug_store().store(params); }

cloud::LiveDebugHooks quiet_when_unchanged(cloud::LiveDebugHooks hooks) {
  if (!hooks.log_live_debug_state) return hooks;
  hooks.log_live_debug_state = [tell = std::move(hooks.log_live_debug_state)](const LiveDebugLoad& load) {
    if (load.params == current_live_debug_params()) return std::vector<std::string>{};
    return tell(load);
  };
  return hooks;
}

LiveDebugParams current_live_debug_params() { return live_debug_store().current(); }

cloud::LiveDebugHooks live_debug_hooks(std::optional<LiveDebugInputs> inputs) {
  cloud::LiveDebugHooks hooks;
  hooks.ensure_live_debug_file = [inputs = std::move(inputs)](std::optional<LiveDebugParams> previous) {
    return ensure_live_debug_file(previous, inputs ? *inputs : process_live_debug_inputs());
  };
  hooks.log_live_debug_state = [](const LiveDebugLoad& load) { return log_live_debug_state(load); };
  hooks.live_debug_state_changed = [](const LiveDebugParams& params) { live_debug_state_changed(params); };
  return hooks;
}

double sync_fallback_interval_secs(const LiveDebugParams& params) {
  for (const LiveKnobSpec& knob : LIVE_KNOB_TABLE) {
    if (knob.field == &LiveDebugParams::sync_fallback_interval_secs) {
      return static_cast<double>(std::clamp(knob.read(params), knob.min, knob.max));
    }
  }
  return static_cast<double>(params.sync_fallback_interval_secs);
}

std::chrono::nanoseconds claim_round_delay(const LiveDebugParams& params, bool signal_healthy,
                                           std::string_view jitter_key, std::uint64_t attempt) {
  if (signal_healthy) return cadence_jitter(knob_seconds(params.claim_fallback_interval_secs), jitter_key, attempt);
  return knob_seconds(params.claim_poll_interval_secs);
}

bool stream_health_due(const LiveDebugParams& params, std::optional<MonoTime> stream_start,
                       std::optional<MonoTime> last_probe, MonoTime now) {
  if (last_probe) return elapsed_secs(*last_probe, now) >= params.stream_health_recheck_secs;
  if (stream_start) return elapsed_secs(*stream_start, now) >= params.stream_health_first_delay_secs;
  return false;
}

bool stream_health_due(std::optional<MonoTime> stream_start, std::optional<MonoTime> last_probe, MonoTime now) {
  return stream_health_due(current_live_debug_params(), stream_start, last_probe, now);
}

bool relay_health_due(const LiveDebugParams& params, std::optional<MonoTime> stream_start,
                      std::optional<MonoTime> last_relay_probe, MonoTime now) {
  // The first two minutes after a stream starts are its early window.
  constexpr std::uint64_t kEarlyWindowSecs = 120;
  if (!last_relay_probe) {
    return stream_start && elapsed_secs(*stream_start, now) >= params.relay_health_first_delay_secs;
  }
  const bool early = stream_start && elapsed_secs(*stream_start, now) < kEarlyWindowSecs;
  const std::uint64_t threshold = early ? params.relay_health_recheck_secs : params.stream_health_recheck_secs;
  return elapsed_secs(*last_relay_probe, now) >= threshold;
}

bool relay_health_due(std::optional<MonoTime> stream_start, std::optional<MonoTime> last_relay_probe, MonoTime now) {
  return relay_health_due(current_live_debug_params(), stream_start, last_relay_probe, now);
}

}  // namespace corvane::live
