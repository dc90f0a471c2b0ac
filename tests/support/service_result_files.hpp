#pragma once
// Result files the update service leaves for a failed install, with what the hub's next start must
// record of each: the values text of the failure and the "failed" receipt of its command (none
// without a command id). Read by the in-process and the fresh-process start-up tests.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/updater/update_state.hpp"
#include "core/records/upgrade_receipts.hpp"

namespace corvane::testing {

struct FailedResultFile {
  const char* name;
  std::string body;
  std::string values;
  std::optional<std::string> command_id;  // the receipt's command; none: no receipt
  nlohmann::json detail;                  // the receipt's detail
};

inline std::vector<FailedResultFile> failed_result_files() {
  return {
      {"exit code and service code",
       R"({"v":1,"ok":false,"installer_exit_code":1,"relaunched":false,"error_code":"install_failed","command_id":"cmd-9"})",
       R"(installer_exit_code=Some(1) service_error_code=Some("install_failed"))",
       "cmd-9",
       {{"reason_code", "updater_service_install_failed"},
        {"installer_exit_code", 1},
        {"service_error_code", "install_failed"}}},
      {"an empty object", "{}", "installer_exit_code=None service_error_code=None", std::nullopt, nullptr},
      {"members of other kinds", R"({"ok":"false","installer_exit_code":1.5,"error_code":7,"command_id":null})",
       "installer_exit_code=None service_error_code=None", std::nullopt, nullptr},
  };
}

// What a start recorded of `file` while `pending_version` was pending: the journal's event, the
// state's failure and the queued receipts.
inline void expect_failure_recorded(const FailedResultFile& file, const std::string& pending_version,
                                    const std::string& journal, const app::UpdateState& state,
                                    const std::vector<records::QueuedReceipt>& receipts) {
  // The journal's redaction keeps the codes: the cloud reads the same values as the state.
  EXPECT_THAT(journal, ::testing::HasSubstr(R"("error_code":"updater_service_install_failed","message":)" +
                                            nlohmann::json("updater 服务安装失败: " + file.values).dump()));
  ASSERT_TRUE(state.last_install_failure);
  EXPECT_EQ(state.last_install_failure->version, pending_version);
  EXPECT_EQ(state.last_install_failure->code, "updater_service_install_failed");
  EXPECT_EQ(state.last_install_failure->error, file.values);
  if (!file.command_id) {
    EXPECT_THAT(receipts, ::testing::IsEmpty());
    return;
  }
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].command_id, *file.command_id);
  EXPECT_EQ(receipts[0].stage, "failed");
  EXPECT_EQ(receipts[0].detail, file.detail);
}

}  // namespace corvane::testing
