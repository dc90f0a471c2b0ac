#pragma once
// Result files the update service leaves for a failed install, with what the hub's next start must
// record of each: the values text of the failure and the "failed" receipt of its command (none
// without a command id). Read by the in-process and the fresh-process start-up tests.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
       R"(installer_exit_code=Some(1) service_error_code=Some("install_failed"))", "cmd-9",
       {{"reason_code", "updater_service_install_failed"}, {"installer_exit_code", 1}, {"service_error_code", "install_failed"}}},
      {"an empty object", "{}", "installer_exit_code=None service_error_code=None", std::nullopt, nullptr},
      {"members of other kinds", R"({"ok":"false","installer_exit_code":1.5,"error_code":7,"command_id":null})",
       "installer_exit_code=None service_error_code=None", std::nullopt, nullptr},
  };
}

}  // namespace corvane::testing
