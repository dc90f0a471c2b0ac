#pragma once
// The remote-upgrade commands' shared record (hub::HubState::upgrade_commands), held by the upgrade
// command loop and the in-app updater: the loop's wake-up, the manifest address the updater gives,
// the slot of the one command waiting to be carried out, the progress of the command being carried
// out (what the window shows), and the updater runner's notification.
//
// A command is stored only while a runner is attached: with nothing to carry it out, the slot
// answers as if busy, so no "acked" goes to the cloud for a command nobody will run.
//
// Threading: any thread. Each cell has its own mutex, held only to copy, store or empty it.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/upgrade_receipts.hpp"
#include "core/runtime/notify.hpp"

namespace corvane::cloud {

// An accepted command as the loop hands it to the updater.
struct RemoteUpgradeHandoff {
  std::string id;
  std::string kind;
  std::string target_version;
  std::string origin;
  std::string hub_row_id;  // the binding row the command came from
  bool force = false;

  bool operator==(const RemoteUpgradeHandoff&) const = default;
};

class UpgradeCommands {
 public:
  // Held by the updater's runner while it takes commands; dropping it detaches the runner.
  class RunnerAttachment {
   public:
    explicit RunnerAttachment(UpgradeCommands& owner);
    ~RunnerAttachment();
    RunnerAttachment(const RunnerAttachment&) = delete;
    RunnerAttachment& operator=(const RunnerAttachment&) = delete;

   private:
    UpgradeCommands& owner_;
  };

  UpgradeCommands() = default;
  UpgradeCommands(const UpgradeCommands&) = delete;
  UpgradeCommands& operator=(const UpgradeCommands&) = delete;

  // The upgrade command loop runs its next round at once when woken.
  runtime::Notify upgrade_wake;
  // Notified after a command was stored; the runner waits on it while the slot is empty.
  runtime::Notify command_queued;

  // The updater's channel manifest address; none until set_manifest_url.
  void set_manifest_url(std::string url);
  std::optional<std::string> manifest_url() const;

  // The attachment must not outlive this record.
  std::unique_ptr<RunnerAttachment> attach_runner();
  bool runner_attached_for_tests() const;

  // Stores the command when the slot is empty and a runner is attached: the progress becomes the
  // command with stage "acked" and no detail, `while_stored` runs (still under the slot's lock, so
  // no runner can take the command before it: the caller queues the "acked" receipt there, ahead of
  // any receipt the runner queues), and the runner is notified. False (nothing changed) otherwise.
  bool try_start_remote_upgrade(const RemoteUpgradeHandoff& command, const std::function<void()>& while_stored = {});
  // The waiting command, emptying the slot.
  std::optional<RemoteUpgradeHandoff> take_queued_remote_command();

  std::optional<records::RemoteUpgradeProgress> snapshot_remote_upgrade() const;
  // Sets stage and detail of the progress when it belongs to `command_id`; otherwise nothing.
  void set_remote_upgrade_stage(std::string_view command_id, std::string_view stage,
                                std::optional<std::string> detail = std::nullopt);
  // Empties the progress when its command id equals `command_id` byte for byte.
  void clear_remote_upgrade_if(std::string_view command_id);

 private:
  mutable std::mutex manifest_mutex_;
  std::optional<std::string> manifest_url_;

  // Guards the queued command and the runner count.
  mutable std::mutex slot_mutex_;
  std::optional<RemoteUpgradeHandoff> queued_;
  std::size_t runners_ = 0;

  mutable std::mutex progress_mutex_;
  std::optional<records::RemoteUpgradeProgress> progress_;
};

}  // namespace corvane::cloud
