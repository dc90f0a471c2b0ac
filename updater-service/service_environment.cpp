/*
 * Builds the settings the update service runs under, starting from fixed production values and,
 * when an environment file is named, laying that file's values over them. load_environment_file
 * reads the text through an owner and mode check, decodes it into a record of optionals, rejects
 * unknown keys, then lets apply check and copy each value that is set. The first failure ends the
 * load with a reason, and the half-filled result is dropped. The two describe functions, the key
 * lists in known_keys_only and apply must name the same keys, so a new setting touches all of
 * them.
 */
#include "updater-service/service_environment.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/unique_fd.hpp"
#include "core/update/install_protocol.hpp"
#include "core/update/minisign.hpp"
#include "updater-service/caller.hpp"
#include "updater-service/service_log.hpp"

namespace corvane::update_service {

// The environment file as written; every key optional.
struct EnvironmentLimitsFile {
  std::optional<std::uint64_t> request_read_ms;
  std::optional<std::uint64_t> hub_exit_ms;
  std::optional<std::uint64_t> installer_ms;
  std::optional<std::uint64_t> repair_ms;
  std::optional<std::uint64_t> relaunch_ms;
  std::optional<std::uint64_t> result_write_ms;
  std::optional<std::uint64_t> confirm_connect_ms;
  std::optional<std::uint64_t> confirm_total_ms;
  std::optional<std::uint64_t> confirm_stall_ms;
};

// Optionals keep "not in the file" apart from a value that equals the default, so apply overwrites
// only what was written. The keys of homes stay text here because JSON object keys are strings;
// apply turns them into uids.
struct EnvironmentFile {
  std::optional<std::string> data_dir;
  std::optional<std::string> socket_path;
  std::optional<std::string> install_root;
  std::optional<std::string> unit_dir;
  std::optional<std::uint32_t> trusted_uid;
  std::optional<std::string> public_key;
  std::optional<std::string> console_user;
  std::optional<std::map<std::string, std::string>> homes;
  std::optional<std::vector<std::string>> dpkg;
  std::optional<std::vector<std::string>> dpkg_deb;
  std::optional<std::vector<std::string>> dpkg_query;
  std::optional<std::vector<std::string>> systemd_run;
  std::optional<std::vector<std::string>> systemctl;
  std::optional<EnvironmentLimitsFile> limits;
  std::optional<bool> allow_loopback_confirmation;
};

const codec::RecordInfo& describe(codec::Tag<EnvironmentLimitsFile>) {
  // A function-local static is built once, on the first call, and the language makes that safe
  // across threads. The names given here are the JSON keys and must match kLimitKeys in
  // known_keys_only, or a valid key would be refused as unknown.
  static const codec::RecordInfo info = codec::record<EnvironmentLimitsFile>("EnvironmentLimits")
                                            .field("request_read_ms", &EnvironmentLimitsFile::request_read_ms)
                                            .field("hub_exit_ms", &EnvironmentLimitsFile::hub_exit_ms)
                                            .field("installer_ms", &EnvironmentLimitsFile::installer_ms)
                                            .field("repair_ms", &EnvironmentLimitsFile::repair_ms)
                                            .field("relaunch_ms", &EnvironmentLimitsFile::relaunch_ms)
                                            .field("result_write_ms", &EnvironmentLimitsFile::result_write_ms)
                                            .field("confirm_connect_ms", &EnvironmentLimitsFile::confirm_connect_ms)
                                            .field("confirm_total_ms", &EnvironmentLimitsFile::confirm_total_ms)
                                            .field("confirm_stall_ms", &EnvironmentLimitsFile::confirm_stall_ms);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<EnvironmentFile>) {
  // The keys here must match kKeys in known_keys_only. The limits field nests the record described
  // above.
  static const codec::RecordInfo info =
      codec::record<EnvironmentFile>("ServiceEnvironment")
          .field("data_dir", &EnvironmentFile::data_dir)
          .field("socket_path", &EnvironmentFile::socket_path)
          .field("install_root", &EnvironmentFile::install_root)
          .field("unit_dir", &EnvironmentFile::unit_dir)
          .field("trusted_uid", &EnvironmentFile::trusted_uid)
          .field("public_key", &EnvironmentFile::public_key)
          .field("console_user", &EnvironmentFile::console_user)
          .field("homes", &EnvironmentFile::homes)
          .field("dpkg", &EnvironmentFile::dpkg)
          .field("dpkg_deb", &EnvironmentFile::dpkg_deb)
          .field("dpkg_query", &EnvironmentFile::dpkg_query)
          .field("systemd_run", &EnvironmentFile::systemd_run)
          .field("systemctl", &EnvironmentFile::systemctl)
          .field("limits", &EnvironmentFile::limits)
          .field("allow_loopback_confirmation", &EnvironmentFile::allow_loopback_confirmation);
  return info;
}

namespace {

namespace fs = std::filesystem;

// An environment file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxEnvironmentFileBytes = 64 * 1024;

// Accepts decimal digits only and the whole text: "1000" gives 1000, "12a" fails because parsing
// stops before the end, and "4294967296" fails as out of range. 4294967295 parses but is refused
// too, since as a uid_t it is -1, which POSIX calls use for "no user".
std::optional<uid_t> decimal_uid(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

// An absent value leaves the target untouched and counts as success. Only the leading slash is
// checked here, not whether the path exists.
Status take_path(const std::optional<std::string>& value, std::string_view key, fs::path& into) {
  if (!value) return ok();
  if (value->empty() || value->front() != '/') return failf("\"{}\" must be an absolute path", key);
  into = *value;
  return ok();
}

// Only the first word must be an absolute path; later words are arguments and pass unchecked. An
// accepted vector is never empty, so its front() can be used as the program.
Status take_program(const std::optional<std::vector<std::string>>& value, std::string_view key, ProgramCommand& into) {
  if (!value) return ok();
  if (value->empty() || value->front().empty() || value->front().front() != '/') {
    return failf("\"{}\" must start with an absolute program path", key);
  }
  into = *value;
  return ok();
}

// Caps the value at 2147483647 ms, about 24.8 days, before the signed cast, so a huge number
// cannot turn into a negative duration. Zero is passed on as zero.
void take_ms(const std::optional<std::uint64_t>& value, std::chrono::milliseconds& into) {
  if (value) into = std::chrono::milliseconds{static_cast<std::int64_t>(std::min<std::uint64_t>(*value, INT32_MAX))};
}

// Changes env as it goes and stops at the first bad value, so after a failure env is partly
// changed and must be discarded, as load_environment_file does.
Status apply(const EnvironmentFile& file, ServiceEnvironment& env) {
  // The tuples hold pointers, so the optionals are not copied and the results land directly in
  // env. All entries of one list must have the same tuple type, which is why paths and programs
  // have separate loops.
  for (const auto& [value, key, into] : {std::tuple{&file.data_dir, "data_dir", &env.data_dir},
                                         std::tuple{&file.socket_path, "socket_path", &env.socket_path},
                                         std::tuple{&file.install_root, "install_root", &env.install_root},
                                         std::tuple{&file.unit_dir, "unit_dir", &env.unit_dir}}) {
    if (auto taken = take_path(*value, key, *into); !taken) return taken;
  }
  for (const auto& [value, key, into] :
       {std::tuple{&file.dpkg, "dpkg", &env.dpkg}, std::tuple{&file.dpkg_deb, "dpkg_deb", &env.dpkg_deb},
        std::tuple{&file.dpkg_query, "dpkg_query", &env.dpkg_query},
        std::tuple{&file.systemd_run, "systemd_run", &env.systemd_run},
        std::tuple{&file.systemctl, "systemctl", &env.systemctl}}) {
    if (auto taken = take_program(*value, key, *into); !taken) return taken;
  }
  if (file.trusted_uid) env.trusted_uid = static_cast<uid_t>(*file.trusted_uid);
  if (file.public_key) env.public_key = *file.public_key;
  // Replaces the live console lookup with a fixed answer. An empty string is neither "none" nor a
  // uid and is refused.
  if (file.console_user) {
    if (*file.console_user == "none") {
      env.console_user = [] { return std::optional<uid_t>(); };
    } else if (const auto uid = decimal_uid(*file.console_user)) {
      env.console_user = [uid] { return uid; };
    } else {
      return fail("\"console_user\" must be \"none\" or a decimal uid");
    }
  }
  if (file.homes) {
    // Built in full before user_home is replaced, so a bad entry never leaves a lookup with half
    // the users.
    std::map<uid_t, fs::path> homes;
    for (const auto& [key, home] : *file.homes) {
      const auto uid = decimal_uid(key);
      if (!uid) return failf("\"homes\" key \"{}\" is not a decimal uid", key);
      if (home.empty() || home.front() != '/') return failf("\"homes\" of {} must be an absolute path", key);
      // Different keys can name one uid: "01000" and "1000" both parse to 1000. The map walks keys
      // in text order, so the value of "1000" is the one kept.
      homes[*uid] = home;
    }
    // The function owns the map, since the file record is gone once loading ends. It replaces the
    // production lookup entirely: a uid missing from the file is unknown, and an empty "homes"
    // object makes every uid unknown.
    env.user_home = [homes = std::move(homes)](uid_t uid) -> std::optional<fs::path> {
      const auto found = homes.find(uid);
      if (found == homes.end()) return std::nullopt;
      return found->second;
    };
  }
  if (file.limits) {
    take_ms(file.limits->request_read_ms, env.limits.request_read);
    take_ms(file.limits->hub_exit_ms, env.limits.hub_exit);
    take_ms(file.limits->installer_ms, env.limits.installer);
    take_ms(file.limits->repair_ms, env.limits.repair);
    take_ms(file.limits->relaunch_ms, env.limits.relaunch);
    take_ms(file.limits->result_write_ms, env.limits.result_write);
    take_ms(file.limits->confirm_connect_ms, env.limits.confirm_connect);
    take_ms(file.limits->confirm_total_ms, env.limits.confirm_total);
    // The conversion truncates: 2500 ms becomes 2 s, while 400 ms becomes 0 and is raised to 1 s.
    // A zero low-speed time would switch libcurl's stall check off.
    if (file.limits->confirm_stall_ms) {
      // libcurl counts its low-speed window in whole seconds.
      env.limits.confirm_stall = std::max(
          std::chrono::seconds{1},
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds{*file.limits->confirm_stall_ms}));
    }
  }
  if (file.allow_loopback_confirmation) env.allow_loopback_confirmation = *file.allow_loopback_confirmation;
  return ok();
}

// A misspelt key would leave a production value (a real folder, a real program) in a test run.
Status known_keys_only(std::string_view text) {
  static constexpr std::string_view kKeys[] = {
      "data_dir",   "socket_path",  "install_root", "unit_dir", "trusted_uid",
      "public_key", "console_user", "homes",        "dpkg",     "dpkg_deb",
      "dpkg_query", "systemd_run",  "systemctl",    "limits",   "allow_loopback_confirmation"};
  static constexpr std::string_view kLimitKeys[] = {"request_read_ms",    "hub_exit_ms",      "installer_ms",
                                                    "repair_ms",          "relaunch_ms",      "result_write_ms",
                                                    "confirm_connect_ms", "confirm_total_ms", "confirm_stall_ms"};
  // Stops at the first key not in the list, so one error names one key.
  const auto check = [](const nlohmann::json& object, std::span<const std::string_view> keys) -> Status {
    if (!object.is_object()) return ok();  // the record reader names the wrong type
    for (const auto& [key, value] : object.items()) {
      if (std::ranges::find(keys, key) == std::ranges::end(keys)) return failf("unknown key \"{}\"", key);
    }
    return ok();
  };
  auto document = codec::parse_json(text);
  if (!document) return ok();  // the record reader names the fault
  if (auto top = check(*document, kKeys); !top) return top;
  // The nested object needs its own list, as the top-level check sees only the key "limits" and
  // not what is inside it.
  if (document->is_object() && document->contains("limits")) return check((*document)["limits"], kLimitKeys);
  return ok();
}

// Every check after the open uses the descriptor, not the path, so the file that was checked is
// the file that is read, even if the path is renamed meanwhile.
Result<std::string> read_owned_private_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before the regular-file
  // test can refuse it. O_NOFOLLOW covers the last path component only; links in parent folders
  // are still followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return fail("is a symbolic link");
    return failf("cannot open: errno={}", errno);
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return failf("cannot read: errno={}", errno);
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (info.st_uid != ::geteuid()) return failf("owned by uid {}, not {}", info.st_uid, ::geteuid());
  // The mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0600: 0400 and
  // 04600 are both refused.
  if ((info.st_mode & 07777) != 0600) return failf("mode {:04o}, must be 0600", info.st_mode & 07777);
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxEnvironmentFileBytes) return fail("too large");
  std::string text;
  char buffer[8192];
  // The size from fstat can be out of date if the file grows while it is read, so the loop has its
  // own bound. It stops once the text passes 65536 bytes, having read at most one 8192-byte buffer
  // beyond, and the test after it refuses such a file.
  while (text.size() <= kMaxEnvironmentFileBytes) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; nothing is lost by asking again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failf("cannot read: errno={}", errno);
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.size() > kMaxEnvironmentFileBytes) return fail("too large");
  return text;
}

}  // namespace

ServiceEnvironment ServiceEnvironment::production() {
  // Limits, the loopback flag and the empty environment_file keep the defaults of their
  // declarations.
  ServiceEnvironment env;
  env.data_dir = kDataDir;
  env.socket_path = std::string(update::kUpdaterSocketPath);
  env.install_root = "/opt";
  env.trusted_uid = 0;
  env.public_key = std::string(update::update_public_key());
  env.console_user = [] { return console_user_uid(); };
  // The qualified name is needed: inside a member function, plain user_home would find the data
  // member instead of the free function.
  env.user_home = [](uid_t uid) { return update_service::user_home(uid); };
  env.dpkg = {"/usr/bin/dpkg"};
  env.dpkg_deb = {"/usr/bin/dpkg-deb"};
  env.dpkg_query = {"/usr/bin/dpkg-query"};
  env.systemd_run = {"/usr/bin/systemd-run"};
  env.systemctl = {"/usr/bin/systemctl"};
  env.unit_dir = "/etc/systemd/system";
  return env;
}

ConfirmOptions confirm_options(const ServiceEnvironment& environment) {
  ConfirmOptions options;
  options.allow_loopback = environment.allow_loopback_confirmation;
  options.connect_timeout = environment.limits.confirm_connect;
  options.total_timeout = environment.limits.confirm_total;
  options.stall_window = environment.limits.confirm_stall;
  return options;
}

Result<ServiceEnvironment> load_environment_file(const std::filesystem::path& path) {
  // Gives every failure the same prefix with the path, so the helpers return only the bare reason.
  const auto refused = [&](const Error& reason) {
    return failf("environment file {}: {}", path.string(), reason.text);
  };
  auto text = read_owned_private_file(path);
  if (!text) return refused(text.error());
  auto file = codec::read_json<EnvironmentFile>(*text);
  if (!file) return refused(file.error());
  if (auto known = known_keys_only(*text); !known) return refused(known.error());
  // Starting from production means a key left out of the file keeps its real value, such as
  // /usr/bin/dpkg.
  ServiceEnvironment env = ServiceEnvironment::production();
  if (auto applied = apply(*file, env); !applied) return refused(applied.error());
  // Also marks the environment as a test one: the root checks of the program's commands are
  // skipped when this is set.
  env.environment_file = path;
  return env;
}

void log_environment(const ServiceEnvironment& environment, const ServiceLog& log) {
  if (environment.environment_file)
    log.line(fmt::format("test environment in use path={}", environment.environment_file->string()));
}

}  // namespace corvane::update_service
