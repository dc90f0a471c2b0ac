#include "updater-service/version_floor.hpp"

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"
#include "core/update/install_protocol.hpp"
#include "core/update/release_facts.hpp"
#include "updater-service/service_log.hpp"

namespace corvane::update_service {
namespace {

// The comparable form of a version text: trimmed, leading "v" and "V" removed (as versions_match).
std::string_view bare(std::string_view version) {
  version = text::trim_white(version);
  while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  return version;
}

std::optional<std::string> installed_version(const ServiceEnvironment& env, std::string_view package) {
  if (env.dpkg_query.empty()) return std::nullopt;
  platform::Command query;
  query.program = env.dpkg_query.front();
  query.args.assign(env.dpkg_query.begin() + 1, env.dpkg_query.end());
  query.args.insert(query.args.end(), {"-W", "-f=${Version}", std::string(package)});
  query.env = platform::Environment::only({});
  query.std_out = platform::Output::capture(4096);
  query.std_err = platform::Output::discard();
  const auto ran = platform::run(query, platform::kDefaultTimeout);
  if (!ran || !ran->success()) return std::nullopt;  // not installed, or no answer
  const std::string_view version = bare(ran->std_out);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

std::optional<std::string> floor_file(const ServiceEnvironment& env, std::string_view package) {
  const auto text = read_file_bytes(floor_file_path(env, package));
  if (!text) return std::nullopt;
  const std::string_view version = bare(*text);
  if (version.empty() || !update::version_precedence(version, version)) return std::nullopt;
  return std::string(version);
}

}  // namespace

std::filesystem::path floor_file_path(const ServiceEnvironment& env, std::string_view package) {
  return env.data_dir / (std::string(kFloorFilePrefix) + std::string(package));
}

std::optional<std::string> version_floor(const ServiceEnvironment& env, std::string_view package) {
  if (auto stored = floor_file(env, package)) return stored;
  return installed_version(env, package);
}

Status check_version_floor(const ServiceEnvironment& env, std::string_view package, std::string_view target_version,
                           const ServiceLog& log) {
  const auto floor = version_floor(env, package);
  if (!floor) return ok();
  const auto order = update::version_precedence(bare(target_version), *floor);
  if (order && *order >= 0) return ok();
  log.line(fmt::format("version below floor: target={} floor={}", target_version, *floor));
  return fail(std::string(update::install_error::kVersionBelowFloor));
}

Status raise_version_floor(const ServiceEnvironment& env, std::string_view package,
                           std::string_view installed_version) {
  const std::string_view version = bare(installed_version);
  if (!update::version_precedence(version, version)) return failf("floor: not a version: {}", installed_version);
  if (const auto floor = version_floor(env, package)) {
    const auto order = update::version_precedence(version, *floor);
    if (order && *order <= 0) return ok();
  }
  return write_file_atomic(floor_file_path(env, package), std::string(version) + "\n");
}

}  // namespace corvane::update_service
