#pragma once
// The lowest version the service still installs: the highest one it has installed so far of each
// brand's package, kept in "floor-<package>" of its data folder, so a validly signed older release
// cannot be pushed back onto a station, and one brand's release does not hold another's back.
// Rollbacks are the administrator's, outside the service. Runs on the request's thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "updater-service/service_environment.hpp"

namespace corvane::update_service {

inline constexpr std::string_view kFloorFilePrefix = "floor-";

// <data folder>/floor-<package>
std::filesystem::path floor_file_path(const ServiceEnvironment& env, std::string_view package);

// The floor: the version in the floor file; without a readable one, the installed version of the
// brand's package as dpkg-query reports it; none when the package is not installed either.
std::optional<std::string> version_floor(const ServiceEnvironment& env, std::string_view package);

// Fails "version_below_floor" (logged "version below floor: target={} floor={}") when a floor exists
// and `target_version` is lower or cannot be compared with it.
Status check_version_floor(const ServiceEnvironment& env, std::string_view package, std::string_view target_version,
                           const ServiceLog& log);

// After a successful install: the floor becomes `installed_version` when that is higher; it never
// falls. The file is written atomically, mode 0600.
Status raise_version_floor(const ServiceEnvironment& env, std::string_view package, std::string_view installed_version);

}  // namespace corvane::update_service
