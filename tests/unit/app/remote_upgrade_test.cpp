// Cloud-issued upgrade and rollback commands carried out against the fake cloud (channel, download
// host and hub API), a scripted update installer and injected waits: the receipts of each stage,
// the ends, and the release of the command slot.
#include "app/updater/remote_upgrade.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/update_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/records/upgrade_receipts.hpp"
#include "tests/unit/app/install_flow_fixture.hpp"

namespace corvane::app::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using corvane::testing::run_coro;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The target of the rollback tests. The state and the stored package must name exactly this
// version for a rollback to start.
constexpr const char* kUpgradePrevious = "1.2.2";

// Stage and detail are compared whole, so an unexpected extra key in a detail fails a test just as
// a wrong value does.
struct Receipt {
  std::string stage;
  json detail;
  bool operator==(const Receipt&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Receipt. It makes a failed match show stage and JSON.
void PrintTo(const Receipt& r, std::ostream* os) { *os << r.stage << " " << r.detail.dump(); }

// A test puts a command into the slot with command(), carries it out to its end with run(), and
// then reads the queued receipts from the file with receipts(). An empty snapshot afterwards shows
// that the slot was released.
class RemoteUpgradeTest : public InstallFlowFixture {
 protected:
  void SetUp() override {
    InstallFlowFixture::SetUp();
    // Receipts are not delivered: they stay queued in order for the test to read.
    attachment_ = commands().attach_runner();
  }
  cloud::UpgradeCommands& commands() { return *hub_->upgrade_commands.get(); }

  // Stored in the slot as the command loop stores it.
  cloud::RemoteUpgradeHandoff command(std::string kind, std::string target, bool force = false) {
    cloud::RemoteUpgradeHandoff out{.id = "cmd-1",
                                    .kind = std::move(kind),
                                    .target_version = std::move(target),
                                    .origin = "platform",
                                    .hub_row_id = "row-a",
                                    .force = force};
    // Storing needs a free slot. In the tests that loop, this also fails if the previous round did
    // not release its command.
    EXPECT_TRUE(commands().try_start_remote_upgrade(out));
    return *commands().take_queued_remote_command();
  }
  void run(const cloud::RemoteUpgradeHandoff& handoff) { run_coro(execute_remote_upgrade(shared_, handoff, options_)); }
  // Reads the receipts in the order they were queued. No file means that none was written, which
  // is a valid result and not an error.
  std::vector<Receipt> receipts() const {
    const fs::path path = config_dir() / records::kReceiptQueueFile;
    std::vector<Receipt> out;
    if (!fs::exists(path)) return out;
    auto queue = records::load_receipt_queue(path);
    EXPECT_TRUE(queue.has_value());
    for (const auto& r : queue.value_or(std::vector<records::QueuedReceipt>{})) {
      EXPECT_EQ(r.command_id, "cmd-1");
      // The install flow's own receipt goes to any row.
      if (r.detail.value("reason_code", "") != "install_failed") EXPECT_EQ(r.hub_row_id, "row-a");
      out.push_back({r.stage, r.detail});
    }
    return out;
  }
  // Picks the postponement lines out of the log by their common start, so other INFO lines do not
  // matter.
  std::vector<std::string> postponements() const {
    std::vector<std::string> out;
    for (const auto& line : log_.messages("INFO")) {
      if (line.starts_with("远程升级 v")) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<cloud::UpgradeCommands::RunnerAttachment> attachment_;
  int waits_ = 0;
  // Called with the number of the wait, counted from 1, so a test can change something at a chosen
  // point in a postponement.
  std::function<void(int)> on_wait_;
  // Returns at once and does not move the clock. Print activity noted at the start of a test
  // therefore stays recent through all the waits, and hours of postponement take no real time.
  RemoteUpgradeOptions options_{.wait = [this](std::chrono::nanoseconds) -> boost::asio::awaitable<void> {
    ++waits_;
    if (on_wait_) on_wait_(waits_);
    co_return;
  }};
};

// The rollback is refused both when nothing is cached and when 1.2.1 is cached but 1.2.2 is asked
// for. The stored state stays as it was and the app does not exit.
TEST_F(RemoteUpgradeTest, RollbackForAVersionNotOnOffer) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "another version cached" : "no rollback information");
    // Both rounds share one folder, so the receipts of the first would otherwise be counted in the
    // second.
    fs::remove(config_dir() / records::kReceiptQueueFile);
    UpdateState state;
    if (cached) {
      state.cached_rollback_version = "1.2.1";
      state.cached_rollback_url = "https://dl.example/r.deb";
    }
    save_update_state(state);
    run(command("rollback", kUpgradePrevious));
    EXPECT_THAT(receipts(),
                ElementsAre(Receipt{"installing", {{"kind", "rollback"}, {"target_version", kUpgradePrevious}}},
                            Receipt{"failed", {{"reason_code", "rollback_target_mismatch"}}}));
    EXPECT_EQ(load_update_state(), state);
    EXPECT_FALSE(commands().snapshot_remote_upgrade());
    EXPECT_THAT(app_->exit_codes(), IsEmpty());
  }
}

TEST_F(RemoteUpgradeTest, RollbackWithTheStoredPackageStartsTheScriptAndEnds) {
  UpdateState state;
  state.cached_rollback_version = kUpgradePrevious;
  state.cached_rollback_url = cloud_->base_url() + "/downloads/hub/r.deb";
  save_update_state(state);
  const fs::path package = config_dir() / "rollback" / "rollback.deb";
  fs::create_directories(package.parent_path());
  // The package, its signature and the version file beside it all match the target, so the copy on
  // disk is used. The two checks for zero hits below confirm that nothing was fetched.
  corvane::testing::write_file(package, "previous release");
  corvane::testing::minisign_sign(package, release_comment(kUpgradePrevious, rollback_channel()), key_);
  corvane::testing::write_file(config_dir() / "rollback" / "rollback-deb.version", kUpgradePrevious);
  std::vector<std::vector<std::string>> started;
  options_.rollback.program = "/usr/bin/true";
  options_.rollback.public_key = key_.wrapped;
  options_.rollback.running_version = "1.2.3";
  options_.rollback.clock = clock_;
  // Records the command line instead of starting it. The empty Status means success, so the flow
  // goes on to leave the process.
  options_.rollback.start = [&](const std::vector<std::string>& argv) -> Status {
    started.push_back(argv);
    return {};
  };

  run(command("rollback", kUpgradePrevious));

  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(app_->exit_codes(), std::vector<int>{0});
  EXPECT_EQ(hits("/downloads/hub/r.deb"), 0u);
  EXPECT_EQ(hits(kRollbackPath), 0u);
  // The id is kept in the saved state, which outlives the exit. No closing receipt is queued at
  // this point, because the rollback has been started but its outcome is not known yet.
  EXPECT_EQ(load_update_state().pending_command_id, "cmd-1");
  EXPECT_THAT(receipts(),
              ElementsAre(Receipt{"installing", {{"kind", "rollback"}, {"target_version", kUpgradePrevious}}}));
  EXPECT_THAT(log_.messages("INFO"), ::testing::Contains("远程回滚已启动，退出当前进程完成回滚"));
}

// The offered version must equal the target exactly. With 1.2.5 on offer, both 1.2.4 and 1.3.0 end
// as manifest_moved, and so does a channel with nothing to offer.
TEST_F(RemoteUpgradeTest, TargetTheChannelDoesNotOffer) {
  struct Case {
    const char* name;
    std::string target;
    bool offered;
  };
  const Case cases[] = {
      {"older than offered", "1.2.4", true},
      {"newer than offered", "1.3.0", true},
      {"nothing offered", "1.2.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_dir() / records::kReceiptQueueFile);
    // Clears the offer of the previous round, so the case without one does not see it.
    cloud_->reset();
    if (c.offered) {
      offer_signed(json::object(), "1.2.5");
    } else {
      route(kChannelPath, {{"status", 204}});
    }
    run(command("upgrade", c.target));
    EXPECT_THAT(receipts(),
                ElementsAre(Receipt{"downloading", {{"target_version", c.target}}},
                            Receipt{"failed", {{"reason_code", "manifest_moved"}, {"target_version", c.target}}}));
    // The versions are compared before any download, so a mismatch costs no package traffic.
    EXPECT_EQ(package_hits(), 0u);
    EXPECT_FALSE(commands().snapshot_remote_upgrade());
  }
}

TEST_F(RemoteUpgradeTest, ForcedUpgradeInstallsWhilePrinting) {
  offer_signed();
  // The same noted activity postpones the unforced upgrade in the next test. Here force skips the
  // check, so there is no wait at all.
  shared_->note_print_activity();
  run(command("upgrade", "1.2.4", true));
  ASSERT_EQ(installer_->installs().size(), 1u);
  EXPECT_EQ(installer_->installs()[0].update.version, "1.2.4");
  ASSERT_TRUE(installer_->installs()[0].context);
  EXPECT_EQ(installer_->installs()[0].context->command_id, "cmd-1");
  EXPECT_EQ(waits_, 0);
  EXPECT_THAT(receipts(), ElementsAre(Receipt{"downloading", {{"target_version", "1.2.4"}}},
                                      Receipt{"installing", {{"target_version", "1.2.4"}, {"force", true}}}));
  // The install has begun but its result is still open, so the id stays in the saved state
  // although the slot is already free.
  EXPECT_EQ(load_update_state().pending_command_id, "cmd-1");
  EXPECT_FALSE(commands().snapshot_remote_upgrade());
}

TEST_F(RemoteUpgradeTest, PrintingThroughoutTimesOutAfterThirteenAttempts) {
  offer_signed();
  shared_->note_print_activity();
  run(command("upgrade", "1.2.4"));
  EXPECT_THAT(installer_->installs(), IsEmpty());
  std::vector<std::string> expected;
  // Thirteen attempts have twelve postponements between them. The thirteenth finds the station
  // still busy and gives up without announcing another.
  for (int i = 1; i <= 12; ++i)
    expected.push_back("远程升级 v1.2.4：打印忙，第 " + std::to_string(i) + " 次推迟 5 分钟后重试");
  EXPECT_EQ(postponements(), expected);
  // Each five-minute postponement is waited in 60 slices, which works out at 5 s a slice and 720
  // waits in all. The slices let the flow notice a change before the five minutes are over.
  EXPECT_EQ(waits_, 12 * 60);
  EXPECT_THAT(receipts(), ElementsAre(Receipt{"downloading", {{"target_version", "1.2.4"}}},
                                      Receipt{"installing", {{"target_version", "1.2.4"}, {"force", false}}},
                                      Receipt{"failed", {{"reason_code", "print_busy_timeout"}}}));
  EXPECT_FALSE(commands().snapshot_remote_upgrade());
}

TEST_F(RemoteUpgradeTest, ANewerDownloadDuringAWaitEndsTheCommandSilently) {
  offer_signed();
  shared_->note_print_activity();
  // A new install generation means that another download has taken over. It is raised in the third
  // slice of the first postponement, and the flow stops there instead of finishing all 60.
  on_wait_ = [this](int wait) {
    if (wait == 3) (void)shared_->next_install_generation();
  };
  run(command("upgrade", "1.2.4"));
  EXPECT_EQ(waits_, 3);
  EXPECT_EQ(postponements().size(), 1u);
  // No failed receipt follows, since the command was overtaken and did not fail. The slot is
  // released all the same.
  EXPECT_THAT(receipts(), ElementsAre(Receipt{"downloading", {{"target_version", "1.2.4"}}},
                                      Receipt{"installing", {{"target_version", "1.2.4"}, {"force", false}}}));
  EXPECT_FALSE(commands().snapshot_remote_upgrade());
}

TEST_F(RemoteUpgradeTest, AFailedInstallIsReceiptedOnlyByTheInstallFlow) {
  offer_signed();
  // This installer refuses with the given text. It has to be set on shared_ as well, because
  // replacing the fixture's pointer alone would leave the earlier one in use.
  installer_ = std::make_shared<FakeUpdateInstaller>(std::string("updater_service_rejected:signature_invalid"));
  shared_->set_installer(installer_);
  run(command("upgrade", "1.2.4"));
  const auto got = receipts();
  // Exactly one failed receipt is expected. A second one from the command itself would report the
  // same failure twice.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Receipt{"downloading", {{"target_version", "1.2.4"}}}));
  EXPECT_EQ(got[1], (Receipt{"installing", {{"target_version", "1.2.4"}, {"force", false}}}));
  EXPECT_EQ(got[2].stage, "failed");
  EXPECT_EQ(got[2].detail["reason_code"], "install_failed");
  EXPECT_FALSE(commands().snapshot_remote_upgrade());
}

TEST_F(RemoteUpgradeTest, AFailedDownloadClearsTheProgress) {
  // The channel still offers the version, but the package request answers 500, so the failure
  // falls in the download stage and no installing receipt appears.
  offer_signed({{"status", 500}, {"text", "down"}});
  run(command("upgrade", "1.2.4"));
  const auto got = receipts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].stage, "failed");
  EXPECT_EQ(got[1].detail["reason_code"], "download_failed");
  // The wording depends on the transport, so only the type is checked.
  EXPECT_TRUE(got[1].detail["fail_detail"].is_string());
  // Progress left behind would look like a download still under way.
  EXPECT_FALSE(shared_->current_update_progress());
  EXPECT_FALSE(commands().snapshot_remote_upgrade());
}

}  // namespace
}  // namespace corvane::app::testing
