#pragma once
// A fake standalone backend (the fake cloud with the standalone tables) and the REST context that
// reaches it, shared by the tests of the standalone cloud steps.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime/task_runtime.hpp"
#include "core/standalone/backend/standalone_rest.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::standalone::test {

inline std::filesystem::path standalone_schema_dir() { return testing::fakes_dir() / "cloud" / "schema-standalone"; }

class StandaloneBackend {
 public:
  StandaloneBackend() : cloud_(testing::FakeCloud::Options{.schema_dirs = {standalone_schema_dir()}}) {}

  testing::FakeCloud& cloud() { return cloud_; }
  config::StandaloneSection section(std::string url_suffix = "") const {
    config::StandaloneSection section;
    section.enabled = true;
    section.supabase_url = cloud_.base_url() + url_suffix;
    section.supabase_anon_key = cloud_.anon_key();
    return section;
  }
  StandaloneRestContext context() const { return new_standalone_rest_context(section()); }
  // The REST requests the fake saw, in order; `match` narrows them (method, path...).
  nlohmann::json requests(nlohmann::json match = nlohmann::json::object()) const {
    match["kind"] = "http";
    match["path_prefix"] = "/rest/v1/";
    return cloud_.log(match);
  }
  // A fault on the table's requests of one method; `query` narrows it to decoded parameters.
  void fault(const std::string& method, const std::string& table, nlohmann::json effect,
             nlohmann::json query = nullptr) {
    effect["method"] = method;
    effect["path"] = "/rest/v1/" + table;
    if (!query.is_null()) effect["query"] = std::move(query);
    cloud_.add_fault(effect);
  }

 private:
  testing::ScopedEnv no_proxy_{"no_proxy", "*"};
  testing::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testing::FakeCloud cloud_;
};

}  // namespace corvane::standalone::test
