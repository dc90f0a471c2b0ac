#pragma once
// The judgement of one install request before anything is installed: brand, calling program,
// console user and package location; then the package and its signature are copied into a
// root-only folder, and the signature, the signed release facts and the package's version are
// checked on that copy (through the descriptor that was copied into), followed by the version floor
// and the cloud's confirmation. What is installed is that copy. Runs on the request's thread, one
// request at a time; blocking.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/update/install_protocol.hpp"
#include "updater-service/caller.hpp"
#include "updater-service/service_environment.hpp"

namespace corvane::update_service {

class ServiceLog;

// <data folder>/packages
std::filesystem::path staging_dir_of(const ServiceEnvironment& env);

// The largest package the service copies and hashes.
inline constexpr std::uintmax_t kMaxPackageBytes = std::uintmax_t{512} * 1024 * 1024;

// The staged package path, or one install_error code. Log lines: "caller rejected ring=2b ...",
// "signature verify failed: <reason>", "version mismatch: package=<v> target=<v>", "version below
// floor: ...", "staged package ready command=<id> path=<path>". A refusal leaves nothing staged.
// `after_checks` runs once every check has passed on the copy (tests change the caller's package
// there).
Result<std::filesystem::path> check_request(const update::InstallRequest& request, const CallerInfo& caller,
                                            const ServiceEnvironment& env, const ServiceLog& log,
                                            const std::function<void()>& after_checks = {});

// A package and its signature copied into the staging folder, with the copies' descriptors.
struct StagedCopy {
  std::filesystem::path path;
  UniqueFd package;
  UniqueFd signature;
};

// Opens `package` and its ".sig" as open_trusted_file does for `owners` and copies both to
// <staging folder>/<name> and its ".sig" (0600; the folder made 0700 and set back to it). Errors:
// install_error codes ("package_missing", "package_path_out_of_scope", "signature_missing",
// "signature_invalid" for a signature or package above its size limit, "internal").
Result<StagedCopy> stage_caller_package(const std::filesystem::path& package, std::span<const uid_t> owners,
                                        const std::filesystem::path& staging_dir, std::string_view name,
                                        const ServiceLog& log);

// The verified trusted comment of the copy's signature, or the signature_reason code.
Result<std::string> verify_staged_signature(const StagedCopy& copy, const ServiceEnvironment& env);

// A field of the package's control file as dpkg-deb reads it from the descriptor (program of the
// environment, empty environment, 10 s); none when it cannot be read or is empty.
std::optional<std::string> read_package_field(const ServiceEnvironment& env, int package, std::string_view field);
// The "Version" field of the file at `package`.
std::optional<std::string> read_package_version_for_tests(const ServiceEnvironment& env,
                                                          const std::filesystem::path& package);

// Removes a staged package and its ".sig"; failures are ignored.
void remove_staged(const std::filesystem::path& staged);

}  // namespace corvane::update_service
