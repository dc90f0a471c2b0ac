#include "updater-service/request_checks.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"
#include "core/update/minisign.hpp"
#include "core/update/release_facts.hpp"
#include "updater-service/cloud_confirm.hpp"
#include "updater-service/package_checks.hpp"
#include "updater-service/service_log.hpp"
#include "updater-service/station_files.hpp"
#include "updater-service/version_floor.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
namespace code = update::install_error;

std::unexpected<Error> refuse(std::string_view reason) { return fail(std::string(reason)); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", items[i]);
  }
  return out + "]";
}

// The caller's package, opened once: every later read of it goes through this descriptor, so the
// file checked is the file copied.
struct OpenedPackage {
  UniqueFd fd;
  fs::path resolved;  // where the descriptor's file lies, links and ".." resolved
  fs::path via_fd() const { return fs::path("/proc/self/fd") / std::to_string(fd.get()); }
};

std::optional<OpenedPackage> open_package(const std::string& path) {
  OpenedPackage package{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)), {}};
  if (!package.fd) return std::nullopt;
  struct stat info{};
  if (::fstat(package.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::error_code error;
  package.resolved = fs::read_symlink(package.via_fd(), error);
  if (error || !package.resolved.is_absolute() || package.resolved.native().ends_with(" (deleted)")) return std::nullopt;
  return package;
}

struct Problem {
  std::string_view code;
  std::string reason;  // the verifier's reason of a refused signature
};

// The signature beside the package (read through `package_file`), its release facts for the target
// version and the brand's channel.
std::optional<Problem> signature_problem(const fs::path& package_file, const fs::path& signature,
                                         const update::InstallRequest& request, std::string_view channel,
                                         const ServiceEnvironment& env) {
  struct stat info{};
  if (::stat(signature.c_str(), &info) != 0) return Problem{code::kSignatureMissing, {}};
  auto comment = update::verify_minisign(package_file, signature, env.public_key);
  if (!comment) return Problem{code::kSignatureInvalid, comment.error().text};
  if (auto facts = update::check_release_facts(*comment, request.target_version, channel, system_clock().wall_now());
      !facts) {
    return Problem{code::kSignatureInvalid, facts.error().text};
  }
  return std::nullopt;
}

Status copy_into(int from, const fs::path& to) {
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return failf("errno={}", errno);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!out) return failf("errno={}", errno);
  char buffer[65536];
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(from, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failf("errno={}", errno);
    if (got == 0) break;
    offset += got;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return failf("errno={}", errno);
      done += put;
    }
  }
  if (::fsync(out.get()) != 0) return failf("errno={}", errno);
  return ok();
}

// The staging folder: made 0700 when missing, refused unless a real folder of the service's euid,
// its mode set back to 0700 on every request.
bool prepare_staging_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

Result<fs::path> stage_package(const OpenedPackage& package, const fs::path& dir, std::string_view command_id) {
  if (!is_plain_command_id(command_id)) return refuse(code::kBadRequest);
  const fs::path staged = dir / (std::string(command_id) + ".deb");
  UniqueFd signature(::open(update::signature_path_for(package.resolved).c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info{};
  if (!signature || ::fstat(signature.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > update::kMaxSignatureFileBytes ||
      !copy_into(package.fd.get(), staged) || !copy_into(signature.get(), update::signature_path_for(staged))) {
    remove_staged(staged);
    return refuse(code::kInternal);
  }
  return staged;
}

std::optional<std::string_view> reverify_staged(const fs::path& staged, const update::InstallRequest& request,
                                                std::string_view channel, const ServiceEnvironment& env) {
  if (auto problem = signature_problem(staged, update::signature_path_for(staged), request, channel, env)) {
    return problem->code;
  }
  const auto version = read_package_version(env, staged);
  if (!version || !update::versions_match(*version, request.target_version)) return code::kVersionMismatch;
  return std::nullopt;
}

}  // namespace

fs::path staging_dir_of(const ServiceEnvironment& env) { return env.data_dir / "packages"; }

std::optional<std::string> read_package_version(const ServiceEnvironment& env, const fs::path& package) {
  if (env.dpkg_deb.empty()) return std::nullopt;
  platform::Command command;
  command.program = env.dpkg_deb.front();
  command.args.assign(env.dpkg_deb.begin() + 1, env.dpkg_deb.end());
  command.args.insert(command.args.end(), {"-f", package.string(), "Version"});
  command.env = platform::Environment::only({});
  command.std_out = platform::Output::capture(4096);
  command.std_err = platform::Output::discard();
  const auto ran = platform::run(command, platform::kDefaultTimeout);
  if (!ran || !ran->success()) return std::nullopt;
  const std::string_view version = text::trim_white(ran->std_out);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

void remove_staged(const fs::path& staged) {
  ::unlink(staged.c_str());
  ::unlink(update::signature_path_for(staged).c_str());
}

Result<fs::path> check_request(const update::InstallRequest& request, const CallerInfo& caller,
                               const ServiceEnvironment& env, const ServiceLog& log,
                               const std::function<void()>& before_staging) {
  if (brand_install_rows(request.brand).empty()) return refuse(code::kUnknownBrand);

  const auto row = brand_image_row(request.brand, caller.image_path, env.install_root, env.trusted_uid);
  if (!row) {
    log.line(fmt::format("caller rejected ring=2b brand={} caller_pid={} image={} roots={} expected={}", request.brand,
                         caller.pid, caller.image_path, quoted_list({env.install_root.string()}),
                         quoted_list(expected_brand_images(request.brand, env.install_root))));
    return refuse(code::kCallerNotHub);
  }

  const std::optional<uid_t> console = env.console_user ? env.console_user() : std::nullopt;
  if (!console || *console != caller.uid) return refuse(code::kCallerUserMismatch);

  if (!is_plain_absolute_path(request.package_path) || !has_deb_extension(request.package_path)) {
    return refuse(code::kPackagePathOutOfScope);
  }
  char* resolved_scope = ::realpath(caller.config_dir.c_str(), nullptr);
  if (resolved_scope == nullptr) return refuse(code::kPackagePathOutOfScope);
  const fs::path scope(resolved_scope);
  std::free(resolved_scope);
  const auto package = open_package(request.package_path);
  if (!package) return refuse(code::kPackageMissing);
  if (!is_within(scope.native(), package->resolved.native())) return refuse(code::kPackagePathOutOfScope);

  if (auto problem = signature_problem(package->via_fd(), update::signature_path_for(package->resolved), request,
                                       row->channel, env)) {
    if (problem->code == code::kSignatureInvalid) log.line(fmt::format("signature verify failed: {}", problem->reason));
    return refuse(problem->code);
  }

  const auto version = read_package_version(env, package->resolved);
  if (!version) return refuse(code::kVersionMismatch);
  if (!update::versions_match(*version, request.target_version)) {
    log.line(fmt::format("version mismatch: package={} target={}", *version, request.target_version));
    return refuse(code::kVersionMismatch);
  }
  if (auto floor = check_version_floor(env, row->folder, request.target_version, log); !floor) {
    return std::unexpected(floor.error());
  }

  const auto targets = load_confirm_targets(caller.config_dir, caller.uid);
  if (auto confirmed = confirm_upgrade_command(targets, request.command_id, request.target_version, confirm_options(env));
      !confirmed) {
    return std::unexpected(confirmed.error());
  }

  if (before_staging) before_staging();
  const fs::path dir = staging_dir_of(env);
  if (!prepare_staging_dir(dir)) return refuse(code::kInternal);
  auto staged = stage_package(*package, dir, request.command_id);
  if (!staged) return staged;
  if (const auto problem = reverify_staged(*staged, request, row->channel, env)) {
    log.line(fmt::format("staged reverify failed command={} code={}", request.command_id, *problem));
    remove_staged(*staged);
    return refuse(*problem);
  }
  log.line(fmt::format("staged package ready command={} path={}", request.command_id, staged->string()));
  return staged;
}

}  // namespace corvane::update_service
