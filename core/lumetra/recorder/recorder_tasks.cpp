#include "core/lumetra/recorder/recorder_tasks.hpp"

#include <set>
#include <utility>

#include <fmt/core.h>

#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/lumetra/recorder/recorder_launch.hpp"
#include "core/lumetra/recorder/recorder_task.hpp"
#include "core/lumetra/segments/leftover_sweep.hpp"
#include "core/lumetra/segments/recorder_helpers.hpp"
#include "core/lumetra/shared_state/runtime.hpp"

namespace corvane::lumetra {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

fs::path camera_folder(const config::LumetraSection& section, const config::LocalCameraEntry& entry) {
  return lumetra_data_dir(section) / camera_folder_name(entry);
}

// The full fingerprint: the base and the camera's live-view generation (0 without a cloud id).
asio::awaitable<std::string> task_fingerprint(const std::string& base, const std::optional<std::string>& camera_id,
                                              LumetraRuntime& main) {
  const std::uint64_t live = camera_id && !camera_id->empty() ? co_await main.live_generation(*camera_id) : 0;
  co_return fmt::format("{}|live:{}", base, live);
}

}  // namespace

asio::awaitable<void> hold_recorder_status(LumetraRuntime& runtime, std::string_view detail) {
  const RecorderStatus status = co_await runtime.recorder_status();
  if (const std::optional<ReleaseFailure> failure = co_await runtime.release_failure()) {
    ReleaseFailureStatus shown = camera_release_failure_status(*failure);
    if (status.state != shown.state || status.detail != shown.detail) {
      co_await runtime.set_recorder_status(shown.state, std::move(shown.detail));
    }
  } else if (status.state != RecorderState::kStopped || status.detail != detail) {
    co_await runtime.set_recorder_status(RecorderState::kStopped, std::string(detail));
  }
}

runtime::TaskHandle spawn_lumetra_recorder(const asio::any_io_executor& executor, config::LumetraSection settings,
                                           std::optional<capture::RtspCredentials> credentials,
                                           std::shared_ptr<LumetraRuntime> runtime) {
  RecorderTaskInputs inputs;
  inputs.settings = std::move(settings);
  inputs.credentials = std::move(credentials);
  inputs.runtime = std::move(runtime);
  return runtime::TaskHandle::spawn(executor, run_lumetra_recorder(std::move(inputs)));
}

config::LumetraSection primary_settings(const config::LumetraSection& section,
                                        const std::vector<config::LocalCameraEntry>& cameras) {
  if (cameras.empty()) return section;
  config::LumetraSection settings = camera_settings_for(cameras.front(), section);
  if (!section.cameras.empty()) settings.segments_dir = camera_folder(section, cameras.front()).string();
  return settings;
}

std::string recorder_fingerprint_base(const config::LumetraSection& settings,
                                      const std::optional<capture::RtspCredentials>& credentials) {
  return fmt::format("{}|secret:{}", settings_fingerprint(settings), rtsp_credential_fingerprint(credentials));
}

std::optional<capture::RtspCredentials> recorder_credentials(const config::HubConfig& config,
                                                             const std::optional<std::string>& camera_id) {
  if (!camera_id) return std::nullopt;
  const config::RtspSecretEntry* entry = find_rtsp_secret_entry(config, *camera_id);
  if (!entry) return std::nullopt;
  const std::optional<std::string_view> password = entry->password.plain();
  if (!password) return std::nullopt;
  return capture::RtspCredentials{entry->username, std::string(*password)};
}

RecorderTasks::RecorderTasks(asio::any_io_executor executor, std::shared_ptr<LumetraRuntime> main,
                             RecorderStarter starter, ReleaseOptions release)
    : executor_(std::move(executor)), main_(std::move(main)), starter_(std::move(starter)), release_(release) {}

runtime::TaskHandle RecorderTasks::start(config::LumetraSection settings,
                                         std::optional<capture::RtspCredentials> credentials,
                                         std::shared_ptr<LumetraRuntime> runtime) {
  return starter_(executor_, std::move(settings), std::move(credentials), std::move(runtime));
}

asio::awaitable<bool> RecorderTasks::stop(runtime::TaskHandle task, fs::path folder, std::string reason,
                                          std::shared_ptr<LumetraRuntime> runtime, const config::HubConfig& config) {
  co_return co_await stop_recorder(std::move(folder), std::move(reason), std::move(task), std::move(runtime),
                                   lumetra_chain_context(config), release_);
}

asio::awaitable<void> RecorderTasks::stop_child(const std::string& key, CameraRecorderChild child, std::string reason,
                                                const config::HubConfig& config) {
  const auto state = camera_states_.find(key);
  if (state == camera_states_.end()) {
    child.task.abort();
    co_return;
  }
  co_await stop(std::move(child.task), std::move(child.folder), std::move(reason), state->second, config);
}

asio::awaitable<void> RecorderTasks::open_gate_cycle(const RecorderCycle& cycle) {
  co_await primary_cycle(cycle);
  co_await child_cycle(cycle);
}

asio::awaitable<void> RecorderTasks::primary_cycle(const RecorderCycle& cycle) {
  const config::LumetraSection& section = cycle.config.lumetra;
  const config::LumetraSection settings = primary_settings(section, cycle.cameras);
  std::optional<std::string_view> code;
  if (!cycle.cameras.empty()) {
    const std::optional<std::string> id = camera_cloud_id(cycle.cameras.front());
    code = camera_gate_code(id ? find_camera_row(cycle.rows, *id) : nullptr);
  }

  if (code && *code != kGateRecord) {
    if (primary_) {
      PrimaryRecorderSlot slot = std::move(*primary_);
      primary_.reset();
      const bool released =
          co_await stop(std::move(slot.task), lumetra_data_dir(settings), "primary_gate_off", main_, cycle.config);
      if (released && section.cameras.empty()) co_await sweep_stop_leftovers(section);
    }
    primary_started_at_.reset();
    co_await main_->set_recorder_blocked(false);
    co_await hold_recorder_status(*main_, *code == kGateStationNotBound ? kStationNotBoundText : kCloudDisabledText);
    co_return;
  }

  const std::optional<capture::RtspCredentials> credentials = recorder_credentials(cycle.config, settings.camera_id);
  const std::string base = recorder_fingerprint_base(settings, credentials);
  const std::string fingerprint = co_await task_fingerprint(base, settings.camera_id, *main_);
  const std::optional<std::string> latch = co_await main_->restart_latch();
  const bool blocked = latch && *latch == base;
  co_await main_->set_recorder_blocked(blocked);
  const bool keep = primary_ && primary_->fingerprint == fingerprint && !primary_->task.finished();
  if (!blocked && !keep) {
    if (primary_) {
      PrimaryRecorderSlot slot = std::move(*primary_);
      primary_.reset();
      co_await stop(std::move(slot.task), lumetra_data_dir(settings), "fingerprint_restart", main_, cycle.config);
    }
    ++generation_;
    primary_started_at_ = cycle.now;
    primary_ = PrimaryRecorderSlot{fingerprint, start(settings, credentials, main_)};
  }

  co_await primary_stall_recovery(*main_, stall_);
  const PrimaryWatch watch{.generation = generation_,
                           .started_at = primary_started_at_,
                           .running = primary_ && !primary_->task.finished(),
                           .threshold_secs = stall_threshold_secs(section.segment_seconds),
                           .now = cycle.now};
  if (co_await primary_stall_check(*main_, stall_, watch)) {
    primary_->task.abort();
    primary_.reset();
    primary_started_at_.reset();
  }
}

asio::awaitable<void> RecorderTasks::child_cycle(const RecorderCycle& cycle) {
  const config::LumetraSection& section = cycle.config.lumetra;
  std::set<std::string> configured;
  for (std::size_t index = 1; index < cycle.cameras.size(); ++index) configured.insert(cycle.cameras[index].local_key);
  for (auto it = children_.begin(); it != children_.end();) {
    if (configured.contains(it->first)) {
      ++it;
      continue;
    }
    const std::string key = it->first;
    CameraRecorderChild child = std::move(it->second);
    it = children_.erase(it);
    co_await stop_child(key, std::move(child), "child_gone", cycle.config);
  }

  const std::uint64_t threshold = stall_threshold_secs(section.segment_seconds);
  for (std::size_t index = 1; index < cycle.cameras.size(); ++index) {
    const config::LocalCameraEntry& entry = cycle.cameras[index];
    const std::string& key = entry.local_key;
    const std::optional<std::string> id = camera_cloud_id(entry);
    if (camera_gate_code(id ? find_camera_row(cycle.rows, *id) : nullptr) != kGateRecord) {
      if (auto node = children_.extract(key))
        co_await stop_child(key, std::move(node.mapped()), "child_gate_off", cycle.config);
      continue;
    }
    const std::optional<capture::RtspCredentials> credentials = recorder_credentials(cycle.config, entry.camera_id);
    config::LumetraSection settings = camera_settings_for(entry, section);
    const fs::path folder = camera_folder(section, entry);
    settings.segments_dir = folder.string();
    const std::string fingerprint =
        co_await task_fingerprint(recorder_fingerprint_base(settings, credentials), entry.camera_id, *main_);
    const auto running = children_.find(key);
    const bool keep =
        running != children_.end() && running->second.fingerprint == fingerprint && !running->second.task.finished();
    if (!keep) {
      if (auto node = children_.extract(key))
        co_await stop_child(key, std::move(node.mapped()), "child_restart", cycle.config);
      camera_folders_[key] = folder;
      auto [state, created] = camera_states_.try_emplace(key);
      if (created) state->second = LumetraRuntime::for_camera(main_->live_forks(), main_->clock_ptr());
      children_.emplace(key, CameraRecorderChild{.fingerprint = fingerprint,
                                                 .folder = folder,
                                                 .task = start(std::move(settings), credentials, state->second),
                                                 .started_at = cycle.now,
                                                 .stall_mark = std::nullopt});
    }
    const auto state = camera_states_.find(key);
    const auto child = children_.find(key);
    if (state != camera_states_.end() && child != children_.end()) {
      co_await child_stall_check(key, *state->second, child->second.stall_mark, child->second.started_at, threshold,
                                 cycle.now);
    }
  }
}

asio::awaitable<void> RecorderTasks::stop_all(const RecorderCycle& cycle) {
  const config::LumetraSection& section = cycle.config.lumetra;
  while (!children_.empty()) {
    auto node = children_.extract(children_.begin());
    co_await stop_child(node.key(), std::move(node.mapped()), "child_gate_off", cycle.config);
  }
  if (primary_) {
    PrimaryRecorderSlot slot = std::move(*primary_);
    primary_.reset();
    const fs::path folder = lumetra_data_dir(primary_settings(section, cycle.cameras));
    if (co_await stop(std::move(slot.task), folder, "gate_off", main_, cycle.config)) {
      co_await sweep_stop_leftovers(section);
    } else {
      kLog.warn("lumetra: 录像任务未确认退出，跳过停机残段清扫（sweep），避免删到在写片段");
    }
  }
  primary_started_at_.reset();
  co_await main_->set_restart_latch(std::nullopt);
  co_await main_->set_recorder_blocked(false);
  co_await main_->set_recorder_stalled(false);
  co_await main_->set_camera_permission(CameraPermission::kOk);
  stall_ = PrimaryStallMark{};
}

asio::awaitable<void> RecorderTasks::settle_debts(const RecorderCycle& cycle) {
  const config::LumetraSection& section = cycle.config.lumetra;
  if (co_await main_->release_failure()) {
    co_await settle_release_debt(main_, lumetra_data_dir(primary_settings(section, cycle.cameras)),
                                 lumetra_chain_context(cycle.config), release_);
  }
  for (const auto& [key, state] : camera_states_) {
    if (!co_await state->release_failure()) continue;
    const auto folder = camera_folders_.find(key);
    co_await settle_release_debt(state, folder != camera_folders_.end() ? folder->second : lumetra_data_dir(section),
                                 lumetra_chain_context(cycle.config), release_);
  }
}

}  // namespace corvane::lumetra
