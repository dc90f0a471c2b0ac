#pragma once
// The judgement of one install request before anything is installed: brand, calling program,
// console user, package location, signature and release facts, package version, version floor and
// the cloud's confirmation, in this order; then a root-only copy of the package that is checked
// again. Runs on the request's thread, one request at a time; blocking.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/update/install_protocol.hpp"
#include "updater-service/caller.hpp"
#include "updater-service/service_environment.hpp"

namespace corvane::update_service {

class ServiceLog;

// <data folder>/packages
std::filesystem::path staging_dir_of(const ServiceEnvironment& env);

// The staged package path, or one install_error code. Log lines: "caller rejected ring=2b ...",
// "signature verify failed: <reason>", "version mismatch: package=<v> target=<v>", "version below
// floor: ...", "staged reverify failed command=<id> code=<code>", "staged package ready command=<id>
// path=<path>". `before_staging` runs between the checks of the caller's package and its copy
// (tests change the package there).
Result<std::filesystem::path> check_request(const update::InstallRequest& request, const CallerInfo& caller,
                                            const ServiceEnvironment& env, const ServiceLog& log,
                                            const std::function<void()>& before_staging = {});

// The package's "Version" field as dpkg-deb reads it (program of the environment, empty environment,
// 10 s); none when it cannot be read or is empty.
std::optional<std::string> read_package_version(const ServiceEnvironment& env, const std::filesystem::path& package);

// Removes a staged package and its ".sig"; failures are ignored.
void remove_staged(const std::filesystem::path& staged);

}  // namespace corvane::update_service
