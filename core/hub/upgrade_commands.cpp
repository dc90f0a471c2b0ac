#include "core/hub/upgrade_commands.hpp"

#include <utility>

namespace corvane::cloud {

UpgradeCommands::RunnerAttachment::RunnerAttachment(UpgradeCommands& owner) : owner_(owner) {
  std::lock_guard lock(owner_.slot_mutex_);
  ++owner_.runners_;
}

UpgradeCommands::RunnerAttachment::~RunnerAttachment() {
  std::lock_guard lock(owner_.slot_mutex_);
  --owner_.runners_;
}

void UpgradeCommands::set_manifest_url(std::string url) {
  std::lock_guard lock(manifest_mutex_);
  manifest_url_ = std::move(url);
}

std::optional<std::string> UpgradeCommands::manifest_url() const {
  std::lock_guard lock(manifest_mutex_);
  return manifest_url_;
}

std::unique_ptr<UpgradeCommands::RunnerAttachment> UpgradeCommands::attach_runner() {
  return std::make_unique<RunnerAttachment>(*this);
}

bool UpgradeCommands::runner_attached_for_tests() const {
  std::lock_guard lock(slot_mutex_);
  return runners_ > 0;
}

bool UpgradeCommands::try_start_remote_upgrade(const RemoteUpgradeHandoff& command,
                                               const std::function<void()>& while_stored) {
  {
    std::lock_guard lock(slot_mutex_);
    if (queued_ || runners_ == 0) return false;
    queued_ = command;
    {
      // Under the slot's lock, so that a runner taking the command finds the progress already set.
      std::lock_guard progress_lock(progress_mutex_);
      progress_ = records::RemoteUpgradeProgress{.command_id = command.id,
                                                 .kind = command.kind,
                                                 .target_version = command.target_version,
                                                 .origin = command.origin,
                                                 .stage = "acked",
                                                 .detail = std::nullopt};
    }
    if (while_stored) while_stored();
  }
  command_queued.notify_one();
  return true;
}

std::optional<RemoteUpgradeHandoff> UpgradeCommands::take_queued_remote_command() {
  std::lock_guard lock(slot_mutex_);
  return std::exchange(queued_, std::nullopt);
}

std::optional<records::RemoteUpgradeProgress> UpgradeCommands::snapshot_remote_upgrade() const {
  std::lock_guard lock(progress_mutex_);
  return progress_;
}

void UpgradeCommands::set_remote_upgrade_stage(std::string_view command_id, std::string_view stage,
                                               std::optional<std::string> detail) {
  std::lock_guard lock(progress_mutex_);
  if (!progress_ || progress_->command_id != command_id) return;
  progress_->stage = std::string(stage);
  progress_->detail = std::move(detail);
}

void UpgradeCommands::clear_remote_upgrade_if(std::string_view command_id) {
  std::lock_guard lock(progress_mutex_);
  if (progress_ && progress_->command_id == command_id) progress_.reset();
}

}  // namespace corvane::cloud
