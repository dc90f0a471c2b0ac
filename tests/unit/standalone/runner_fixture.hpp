#pragma once
// A standalone runner against the fake standalone backend: a private configuration folder (so the
// runner's stores and audit file live in it), a segment index, a test clock and helpers to seed
// windows and fetch requests and to read what the runner left behind.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/instant.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/standalone/runner/standalone_runner.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/standalone/standalone_cloud_support.hpp"

namespace corvane::standalone::test {

inline WallTime at(std::string_view text) { return parse_rfc3339(text).value(); }

// The audit file's lines, parsed; only those of `action` when given.
inline std::vector<nlohmann::json> audit_lines(const std::filesystem::path& folder, std::string_view action = {}) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(testing::read_file(folder / "standalone-audit.jsonl"));
  for (std::string line; std::getline(in, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line);
    if (action.empty() || parsed["action"] == action) lines.push_back(std::move(parsed));
  }
  return lines;
}

class RunnerFixture : public ::testing::Test {
 protected:
  // An ids holding "&" and "+" shows that every filter value is encoded.
  static constexpr std::string_view kHubRow = "row&1+x";

  RunnerFixture() {
    settings_ = backend_.section();
    settings_.hub_row_id = std::string(kHubRow);
    config_.hub.hub_id = "hub-local-1";
    config_.lumetra.segments_dir = (dir_.path() / "segments").string();
    config_.lumetra.segment_seconds = 5;
  }

  void cycle() {
    runtime_.block_on(run_standalone_cycle(backend_.context(), settings_, config_, index_, {.clock = &clock_}));
  }

  std::filesystem::path folder() const { return dir_.path() / "QuilloryHub" / "standalone"; }
  std::vector<nlohmann::json> audit(std::string_view action = {}) const { return audit_lines(folder(), action); }

  // A finished segment bound to `window` (none: unbound).
  LocalSegment& add_segment(std::string id, WallTime start, WallTime end, std::optional<std::string> window) {
    LocalSegment segment;
    segment.hub_local_id = std::move(id);
    segment.hub_seq = ++index_.next_seq;
    segment.state = LocalSegmentState::kPendingBind;
    segment.started_at = start;
    segment.ended_at = end;
    segment.cloud_window_id = std::move(window);
    index_.segments.push_back(std::move(segment));
    return index_.segments.back();
  }

  nlohmann::json row_of(const std::string& table, const std::string& id) const {
    for (const nlohmann::json& row : backend_.cloud().rows(table)) {
      if (row["id"] == id) return row;
    }
    ADD_FAILURE() << "no row " << id << " in " << table;
    return nullptr;
  }

  // The REST requests of one method on a table.
  nlohmann::json calls(const std::string& method, const std::string& table) const {
    return backend_.requests({{"method", method}, {"path", "/rest/v1/" + table}});
  }

  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  mutable StandaloneBackend backend_;  // read from const helpers
  config::StandaloneSection settings_;
  config::HubConfig config_;
  TestClock clock_{at("2026-03-01T00:10:00Z")};
  LocalIndex index_;
  runtime::TaskRuntime runtime_{2};
};

}  // namespace corvane::standalone::test
