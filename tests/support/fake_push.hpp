#pragma once
// The push program test double of tests/fakes/push/ for one test: a private state folder
// (FAKE_PUSH_DIR while this object lives), its control file, the runs so far and the release of
// held runs.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

namespace corvane::testing {

class FakePush {
 public:
  struct Run {
    int pid = 0;
    std::vector<std::string> argv;  // after the program
  };

  FakePush();

  static std::filesystem::path executable();
  const std::filesystem::path& state_dir() const { return state_.path(); }

  // Replaces control.json (see the double's header); read by the runs that start after it.
  void set_control(const nlohmann::json& control) const;
  // Every run so far, in start order.
  std::vector<Run> runs() const;
  // The runs whose WHIP address names the session.
  std::vector<Run> runs_of(const std::string& session_id) const;
  // `built` as the hub hands it to the push program: an input with a login moved into a list file
  // (capture::hide_input_logins), the list's path taken from `ran`, a run's arguments.
  static std::vector<std::string> as_spawned(const std::vector<std::string>& built,
                                             const std::vector<std::string>& ran);
  // Lets held runs (and later ones) go on to their exit.
  void release() const;

 private:
  TempDir state_;
  ScopedEnv dir_env_;
};

}  // namespace corvane::testing
