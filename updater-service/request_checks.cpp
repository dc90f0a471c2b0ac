/*
 * Turns an install request into the path of a checked, staged package or into a refusal code.
 * check_request goes from tests on the request and its caller to the copy, then to signature,
 * release facts, package version, version floor and cloud confirmation, each step relying on those
 * before it. StagedCopy carries the open descriptors from the copying to the checks, so they read
 * the very files that were written. Cleanup is split: stage_caller_package removes what a failed
 * copy left, and refusals after it go through refuse_staged.
 */
#include "updater-service/request_checks.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/process.hpp"
#include "core/update/minisign.hpp"
#include "core/update/release_facts.hpp"
#include "updater-service/cloud_confirm.hpp"
#include "updater-service/package_checks.hpp"
#include "updater-service/service_log.hpp"
#include "updater-service/station_files.hpp"
#include "updater-service/trusted_open.hpp"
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

// Opening this path reaches the file behind the descriptor even if its name has since been
// replaced, and starts at offset 0, although the copying left the descriptor itself at the end.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Why a copy into the staging folder failed.
enum class CopyFailure : std::uint8_t {
  kTooLarge,  // the source holds more than the limit
  kIo,        // a system call failed
};

// Copies at most `limit` bytes of `from` into a new file `to` (0600, never through a link) and gives
// the copy's descriptor.
std::expected<UniqueFd, CopyFailure> copy_into(int from, const fs::path& to, std::uintmax_t limit) {
  const auto io = std::unexpected(CopyFailure::kIo);
  // A leftover of the same name has to go first, because O_EXCL below refuses an existing file.
  // Having nothing to remove is fine.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return io;
  UniqueFd out(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!out) return io;
  char buffer[65536];
  std::uintmax_t offset = 0;
  while (true) {
    // Reads at an explicit offset, so the result does not depend on where the source descriptor
    // stands.
    const ssize_t got = ::pread(from, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return io;
    if (got == 0) break;
    offset += static_cast<std::uintmax_t>(got);
    // Counted while copying, because the source can grow after its size was looked at. The test
    // comes before the write, so the block that crosses the limit is not written; a source of
    // exactly `limit` bytes passes.
    if (offset > limit) return std::unexpected(CopyFailure::kTooLarge);
    // A write may take only part of the block: with 65536 read and 4096 written, the next round
    // writes the remaining 61440 from buffer + 4096.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return io;
      done += put;
    }
  }
  // Brings out write errors that the kernel reports late, so that they count as a failed copy.
  if (::fsync(out.get()) != 0) return io;
  return out;
}

// The staging folder: made 0700 when missing, refused unless a real folder of the service's euid,
// its mode set back to 0700 on every request.
bool prepare_staging_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info{};
  // lstat makes a link in this place fail the folder test. This has to come before the chmod,
  // which would follow a link and change its target.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

// Only a missing file gets its own code, which differs for package and signature; the other
// reasons for not opening a file share one answer.
std::string_view refusal_code(OpenRefusal refusal, std::string_view missing) {
  return refusal == OpenRefusal::kMissing ? missing : code::kPackagePathOutOfScope;
}

}  // namespace

fs::path staging_dir_of(const ServiceEnvironment& env) { return env.data_dir / "packages"; }

// Both sources are opened and their sizes tested before the staging folder is touched, so a
// request refused on those grounds writes nothing. For a size over the limit the reply says only
// that the signature is invalid; the log line tells which of the two files was meant.
Result<StagedCopy> stage_caller_package(const fs::path& package, std::span<const uid_t> owners,
                                        const fs::path& staging_dir, std::string_view name, const ServiceLog& log) {
  auto source = open_trusted_file(package, owners);
  if (!source) return refuse(refusal_code(source.error(), code::kPackageMissing));
  auto signature_source = open_trusted_file(update::signature_path_for(package), owners);
  if (!signature_source) return refuse(refusal_code(signature_source.error(), code::kSignatureMissing));
  if (static_cast<std::uintmax_t>(signature_source->info.st_size) > update::kMaxSignatureFileBytes) {
    log.line(fmt::format("signature verify failed: {}", update::signature_reason::kReadFailed));
    return refuse(code::kSignatureInvalid);
  }
  if (static_cast<std::uintmax_t>(source->info.st_size) > kMaxPackageBytes) {
    log.line(fmt::format("signature verify failed: {}", update::signature_reason::kPackageReadFailed));
    return refuse(code::kSignatureInvalid);
  }
  if (!prepare_staging_dir(staging_dir)) return refuse(code::kInternal);
  StagedCopy copy;
  copy.path = staging_dir / std::string(name);
  auto copied = copy_into(source->fd.get(), copy.path, kMaxPackageBytes);
  // The signature is copied only after the package succeeded. Otherwise the package's error is
  // carried over, so that the test below covers both cases.
  auto signature_copied = copied ? copy_into(signature_source->fd.get(), update::signature_path_for(copy.path),
                                             update::kMaxSignatureFileBytes)
                                 : std::expected<UniqueFd, CopyFailure>(std::unexpected(copied.error()));
  if (!copied || !signature_copied) {
    // Takes away both names, since a failed copy may leave a partial file; one that was never
    // created is ignored.
    remove_staged(copy.path);
    const bool too_large = (!copied ? copied.error() : signature_copied.error()) == CopyFailure::kTooLarge;
    if (too_large) {
      log.line(fmt::format("signature verify failed: {}", !copied ? update::signature_reason::kPackageReadFailed
                                                                  : update::signature_reason::kReadFailed));
    }
    return refuse(too_large ? code::kSignatureInvalid : code::kInternal);
  }
  copy.package = std::move(*copied);
  copy.signature = std::move(*signature_copied);
  return copy;
}

Result<std::string> verify_staged_signature(const StagedCopy& copy, const ServiceEnvironment& env) {
  return update::verify_minisign(proc_fd_path(copy.package.get()), proc_fd_path(copy.signature.get()), env.public_key);
}

// The child gets the path /proc/<service pid>/fd/<n>, because /proc/self would mean the child
// itself, where the close-on-exec descriptor no longer exists. The service must therefore keep
// `package` open until the run ends. A failed start, an unsuccessful exit and a blank value all
// give none.
std::optional<std::string> read_package_field(const ServiceEnvironment& env, int package, std::string_view field) {
  // The list holds the program first and its leading arguments after it, so front() and begin() +
  // 1 below need at least one entry.
  if (env.dpkg_deb.empty() || package < 0) return std::nullopt;
  platform::Command command;
  command.program = env.dpkg_deb.front();
  command.args.assign(env.dpkg_deb.begin() + 1, env.dpkg_deb.end());
  // The package is the descriptor itself: this process's entry for it names that very file.
  command.args.insert(command.args.end(),
                      {"-f", fmt::format("/proc/{}/fd/{}", ::getpid(), package), std::string(field)});
  command.env = platform::Environment::only({});
  command.std_out = platform::Output::capture(4096);
  command.std_err = platform::Output::discard();
  const auto ran = platform::run(command, platform::kDefaultTimeout);
  if (!ran || !ran->success()) return std::nullopt;
  // The tool ends its output with a newline, which would otherwise spoil the version comparison:
  // "1.2.3\n" becomes "1.2.3".
  const std::string_view value = text::trim_white(ran->std_out);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_package_version_for_tests(const ServiceEnvironment& env, const fs::path& package) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat on the opened descriptor then
  // turns away what is not a regular file.
  const UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info{};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return read_package_field(env, fd.get(), "Version");
}

void remove_staged(const fs::path& staged) {
  ::unlink(staged.c_str());
  ::unlink(update::signature_path_for(staged).c_str());
}

Result<fs::path> check_request(const update::InstallRequest& request, const CallerInfo& caller,
                               const ServiceEnvironment& env, const ServiceLog& log,
                               const std::function<void()>& after_checks) {
  // Asked first so that an unknown brand gets its own code; with no rows, the image test below
  // would report a wrong caller instead.
  if (brand_install_rows(request.brand).empty()) return refuse(code::kUnknownBrand);

  // The row is kept beyond this test: its channel is compared with the release facts and its
  // folder selects the version floor.
  const auto row = brand_image_row(request.brand, caller.image_path, env.install_root, env.trusted_uid);
  if (!row) {
    log.line(fmt::format("caller rejected ring=2b brand={} caller_pid={} image={} roots={} expected={}",
                         log_value(request.brand), caller.pid, log_value(caller.image_path),
                         quoted_list({env.install_root.string()}),
                         quoted_list(expected_brand_images(request.brand, env.install_root))));
    return refuse(code::kCallerNotHub);
  }

  // With no lookup function or no console user there is nobody to match, and the request is
  // refused just like one from another user.
  const std::optional<uid_t> console = env.console_user ? env.console_user() : std::nullopt;
  if (!console || *console != caller.uid) return refuse(code::kCallerUserMismatch);

  // Judged on the text before anything is opened: nothing outside the caller's own folder is
  // touched, and inside it no link is followed.
  if (!is_plain_absolute_path(request.package_path) || !has_deb_extension(request.package_path)) {
    return refuse(code::kPackagePathOutOfScope);
  }
  if (!caller.config_dir.is_absolute() || !is_within(caller.config_dir.native(), request.package_path)) {
    return refuse(code::kPackagePathOutOfScope);
  }
  // An id that names no file still gets its cloud answer (which cannot confirm it) before the
  // refusal; requests are judged one at a time, so the neutral name is free.
  const bool plain_id = is_plain_command_id(request.command_id);
  const uid_t owners[] = {0, caller.uid};
  // The id becomes a file name only when it is plain, so "ab12" gives "ab12.deb" with its
  // signature beside it, while an id that is not plain never becomes part of a path.
  auto copy = stage_caller_package(request.package_path, owners, staging_dir_of(env),
                                   plain_id ? request.command_id + ".deb" : std::string("request.deb"), log);
  if (!copy) return std::unexpected(copy.error());
  // From here on two files lie in the staging folder, so a refusal has to go through this helper;
  // a bare refuse() would leave them behind.
  const auto refuse_staged = [&](std::string_view reason) {
    remove_staged(copy->path);
    return refuse(reason);
  };

  auto comment = verify_staged_signature(*copy, env);
  if (!comment) {
    log.line(fmt::format("signature verify failed: {}", comment.error().text));
    return refuse_staged(code::kSignatureInvalid);
  }
  // The facts come out of the signed comment, so they mean something only after the signature has
  // been verified. They are held against the target version, the channel of the caller's row and
  // the current time.
  if (auto facts =
          update::check_release_facts(*comment, request.target_version, row->channel, system_clock().wall_now());
      !facts) {
    log.line(fmt::format("signature verify failed: {}", facts.error().text));
    return refuse_staged(code::kSignatureInvalid);
  }
  // Ties the package's own control data to the target version that the facts, the floor and the
  // cloud are asked about. A version that cannot be read is refused with the same code as a
  // different one.
  const auto version = read_package_field(env, copy->package.get(), "Version");
  if (!version) return refuse_staged(code::kVersionMismatch);
  if (!update::versions_match(*version, request.target_version)) {
    log.line(
        fmt::format("version mismatch: package={} target={}", log_value(*version), log_value(request.target_version)));
    return refuse_staged(code::kVersionMismatch);
  }
  // Keyed by the install folder rather than the brand, so the two quessel programs are looked up
  // separately.
  if (auto floor = check_version_floor(env, row->folder, request.target_version, log); !floor) {
    return refuse_staged(floor.error().text);
  }

  // Comes after the local checks, so a request that fails one of them is refused without asking
  // the cloud.
  const auto targets = load_confirm_targets(caller.config_dir, caller.uid);
  if (auto confirmed =
          confirm_upgrade_command(targets, request.command_id, request.target_version, confirm_options(env));
      !confirmed) {
    return refuse_staged(confirmed.error().text);
  }
  if (!plain_id) return refuse_staged(code::kBadRequest);

  if (after_checks) after_checks();
  log.line(fmt::format("staged package ready command={} path={}", log_value(request.command_id), copy->path.string()));
  // On success both files stay in the staging folder under the command id; only the path is handed
  // on, not the descriptors.
  return copy->path;
}

}  // namespace corvane::update_service
