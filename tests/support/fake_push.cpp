/*
 * Steers the push program double through files in a state folder and reads its runs back.
 * set_control and release write there, runs parses runs.log line by line, and runs_of filters that
 * list by session.
 */
#include "tests/support/fake_push.hpp"

#include <algorithm>
#include <fstream>

#include "core/capture/input_list.hpp"

namespace corvane::testing {

FakePush::FakePush() : dir_env_("FAKE_PUSH_DIR", state_.path().c_str()) {}

std::filesystem::path FakePush::executable() { return fakes_dir() / "push" / "push"; }

void FakePush::set_control(const nlohmann::json& control) const {
  write_file(state_ / "control.json.tmp", control.dump());
  std::filesystem::rename(state_ / "control.json.tmp", state_ / "control.json");
}

std::vector<std::string> FakePush::as_spawned(const std::vector<std::string>& built,
                                              const std::vector<std::string>& ran) {
  auto hidden = capture::hide_input_logins(built);
  if (!hidden) return {"cannot hide: " + hidden.error().text};
  // Hiding the logins again makes list files with paths of their own, so these are replaced by the
  // path the real run used. Without such an argument in `ran` they stay as they are.
  const auto list = std::find_if(ran.begin(), ran.end(), [](const std::string& a) { return a.ends_with(".ffconcat"); });
  for (const auto& file : hidden->files) {
    for (auto& arg : hidden->args) {
      if (arg == file->path().string() && list != ran.end()) arg = *list;
    }
  }
  return hidden->args;
}

std::vector<FakePush::Run> FakePush::runs() const {
  std::vector<Run> out;
  std::ifstream in(state_ / "runs.log");
  for (std::string line; std::getline(in, line);) {
    // A line still being written is left for the next look.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    // The parse reports bad JSON as a non-object instead of throwing.
    if (!parsed.is_object()) break;
    out.push_back(Run{parsed.at("pid").get<int>(), parsed.at("argv").get<std::vector<std::string>>()});
  }
  return out;
}

std::vector<FakePush::Run> FakePush::runs_of(const std::string& session_id) const {
  std::vector<Run> out;
  for (Run& run : runs()) {
    // The address has to be the last argument. The slashes keep session "a1" from matching
    // "/live/a12/whip".
    if (!run.argv.empty() && run.argv.back().find("/live/" + session_id + "/whip") != std::string::npos) {
      out.push_back(std::move(run));
    }
  }
  return out;
}

void FakePush::release() const { write_file(state_ / "release", ""); }

}  // namespace corvane::testing
