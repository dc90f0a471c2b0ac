/*
 * Fills the stored rollback package and turns it into a running rollback. Both downloads build
 * their request with package_request and read its result through fetch_outcome; the coroutine
 * saves the body through save_rollback_msi, while the blocking one hands the bytes to its caller.
 * The marker file ties the stored package to cached_rollback_version, and rollback_msi_ready
 * compares the two. launch_rollback checks signature and facts, writes the script, starts it, and
 * then records the rollback in the state file and in the caller's state, so a failure before the
 * start leaves both unchanged.
 */
#include "app/updater/rollback.hpp"

#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "app/updater/update_check.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/brand.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/process.hpp"
#include "core/update/minisign.hpp"
#include "core/update/release_facts.hpp"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;

// Statuses 400 to 499 are worded as client errors and 500 to 599 as server errors; a status
// outside both ranges, such as 304, gets the neutral text.
std::string status_error_text(int status) {
  if (status >= 400 && status <= 599) {
    return fmt::format("HTTP status {} error ({})", status < 500 ? "client" : "server", net::status_display(status));
  }
  return fmt::format("HTTP status {}", net::status_display(status));
}

// How a package download went: the body, or an error that came with or without an answer.
struct PackageFetch {
  // Set exactly when the download succeeded; callers test this and read `error` only when it is
  // empty.
  std::optional<std::string> body;
  std::string error;
  bool answered = false;  // a response head arrived
};

net::HttpRequest package_request(const std::string& url, const RollbackDownloadLimits& limits) {
  net::HttpRequest request;
  request.url = url;
  request.connect_timeout = limits.connect;
  request.total_timeout = limits.total;
  request.low_speed_bytes_per_second = limits.low_speed_bytes_per_second;
  request.low_speed_window = limits.low_speed_window;
  request.max_body_bytes = kPackageMaxBytes;
  request.follow_redirects = true;
  // An error answer's body is never read as a package.
  request.on_head = [](const net::HttpResponse& head) -> Status {
    // Failing here turns a 404 into an error as soon as its head arrives, before its body could be
    // taken for a package.
    if (!net::is_2xx(head.status)) return fail(status_error_text(head.status));
    return {};
  };
  return request;
}

PackageFetch fetch_outcome(net::HttpResult reply) {
  // A transfer can break before or after the head arrived, so the flag is taken from the error; it
  // later decides whether the user is told to check the network.
  if (!reply) return PackageFetch{std::nullopt, reply.error().text, reply.error().head_arrived};
  if (!net::is_2xx(reply->status)) return PackageFetch{std::nullopt, status_error_text(reply->status), true};
  return PackageFetch{std::move(reply->body), {}, true};
}

// Inside single quotes of /bin/sh.
std::string sh_quoted(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    // A quote cannot be escaped within single quotes, so it closes the string, adds an escaped
    // quote and opens a new string: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

Result<fs::path> own_program_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

// Applied to two copies of the state, the saved one and the caller's. The last good version
// changes only if that copy knows the cached version; the pending and automatic update marks are
// cleared because they describe the release being left.
void record_rollback(UpdateState& state, const std::string& running_version) {
  state.rolled_back_from = running_version;
  if (state.cached_rollback_version) state.last_good_version = state.cached_rollback_version;
  state.pending_version.reset();
  state.pending_from.reset();
  state.pending_since.reset();
  state.auto_updated_to.reset();
  state.auto_updated_notes.reset();
  state.boot_attempts = 0;
  state.pending_auto = false;
}

}  // namespace

std::string rollback_channel() { return env::build_brand_record().channel_dir.value_or(""); }

Result<fs::path> rollback_msi_path() {
  auto dir = config::config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kRollbackFolder / kRollbackPackageFile;
}

Result<fs::path> rollback_msi_version_path() {
  auto dir = config::config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kRollbackFolder / kRollbackVersionFile;
}

bool rollback_msi_ready(const UpdateState& state) {
  if (!state.cached_rollback_version) return false;
  const auto package = rollback_msi_path();
  const auto marker = rollback_msi_version_path();
  if (!package || !marker) return false;
  // The status call reports trouble through the error code, so a folder that cannot be searched
  // gives false here; the fs::exists overload after it would throw instead.
  std::error_code missing;
  (void)fs::status(*package, missing);
  if (missing || !fs::exists(*package)) return false;
  const auto text = read_file_bytes(*marker);
  if (!text) return false;
  return text::trim_white(*text) == *state.cached_rollback_version;
}

Status save_rollback_msi(const fs::path& package, std::string_view bytes, const std::optional<std::string>& version) {
  const fs::path folder = package.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  // create_directories leaves an existing folder's mode alone, so the owner-only mode is set on
  // each save.
  if (!error) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return failf("创建回滚目录失败: {}", error.message());
  // The package goes first and the marker last. If the program stops in between, the old marker
  // still stands: with marker 1.3.0 and cached version 1.4.0, rollback_msi_ready says no.
  if (auto written = write_file_atomic(package, bytes); !written) {
    return failf("保存回滚安装包失败: {}", written.error().text);
  }
  const fs::path marker = folder / kRollbackVersionFile;
  // A marker left from an earlier package would name a version that these bytes were not saved
  // under.
  if (!version) {
    std::error_code ignored;
    fs::remove(marker, ignored);
    return {};
  }
  if (auto written = write_file_atomic(marker, *version); !written) {
    return failf("保存回滚版本标记失败: {}", written.error().text);
  }
  return {};
}

// Blocks until the transfer ends and stores nothing. Errors come back as plain text, without the
// user wording that download_rollback_msi adds.
Result<std::string> fetch_rollback_package(const std::string& url, const RollbackDownloadLimits& limits) {
  if (auto address = check_update_address(url, false); !address) return std::unexpected(address.error());
  PackageFetch fetched = fetch_outcome(net::http_request(package_request(url, limits)));
  if (!fetched.body) return fail(fetched.error);
  return std::move(*fetched.body);
}

boost::asio::awaitable<Status> download_rollback_msi(DownloadProgress progress, RollbackDownloadLimits limits) {
  // One snapshot serves the whole download: the address and the marker's version come from the
  // same load, so a check that changes the state file meanwhile cannot pair these bytes with
  // another version.
  const UpdateState state = load_update_state();
  if (!state.cached_rollback_url) co_return fail(std::string(kNoRollbackDownloadInfo));
  const std::string& url = *state.cached_rollback_url;
  const auto package = rollback_msi_path();
  if (!package) co_return failf("下载上一版本安装包失败，请检查网络。（{}）", package.error().text);
  if (auto address = check_update_address(url, false); !address) {
    co_return failf("下载上一版本安装包失败，请检查网络。（{}）", address.error().text);
  }
  net::HttpRequest request = package_request(url, limits);
  std::size_t reported = 0;
  std::optional<std::uint64_t> total;
  if (progress) {
    // Both run on the request's pool thread, one at a time, while this frame waits.
    request.on_head = [check = request.on_head, &total](const net::HttpResponse& head) -> Status {
      // The status check from package_request was copied into this lambda, which takes its place,
      // so it must still be called; it runs first so that an error answer's length is not taken as
      // the total.
      if (auto accepted = check(head); !accepted) return accepted;
      total = content_length(head);
      return {};
    };
    request.on_body_chunk = [&](std::size_t received) -> Status {
      // `received` is the running sum while progress expects the step: sums of 4096 and then 10240
      // are reported as 4096 and 6144.
      progress(received - reported, total);
      reported = received;
      return {};
    };
  }
  PackageFetch fetched = fetch_outcome(co_await net::http_send(std::move(request)));
  if (!fetched.body) {
    if (fetched.answered) co_return failf("下载上一版本安装包失败。（{}）", fetched.error);
    co_return failf("下载上一版本安装包失败，请检查网络。（{}）", fetched.error);
  }
  // Reached only with a complete body, so a broken transfer leaves the stored package as it was.
  co_return save_rollback_msi(*package, *fetched.body, state.cached_rollback_version);
}

RollbackInfo cmd_get_rollback_info() { return rollback_info(load_update_state()); }

std::string rollback_script_text(const RollbackScript& script) {
  const std::string log = sh_quoted(script.log.string());
  std::string installer;
  // Each word is quoted on its own and followed by a space, so the package path can be appended
  // directly: {"run", "-i"} becomes 'run' '-i' and then the path.
  for (const auto& arg : script.installer) installer += sh_quoted(arg) + " ";
  const std::string program = sh_quoted(script.program.string());
  std::string text;
  // A failing command must not end the script, or a refused installation would leave the program
  // stopped.
  text += "set +e\n";
  // The log is created private; the program started at the end keeps the hub's own umask.
  text += "(umask 077; printf '%s rollback start\\n' \"$(date -Iseconds)\" >> " + log + ")\n";
  // kill -0 sends no signal and only tests the process. The loop ends when the process is gone or
  // after 120 one-second rounds, and the script goes on in both cases.
  text += fmt::format("n=0; while [ \"$n\" -lt 120 ] && kill -0 {} 2>/dev/null; do sleep 1; n=$((n + 1)); done\n",
                      script.old_process);
  text += "sleep 1\n";
  // The exit code is kept at once because the next command overwrites $?.
  text += installer + sh_quoted(script.package.string()) + "; code=$?\n";
  text += "printf 'dpkg exit code: %s\\n' \"$code\" >> " + log + "\n";
  // Runs whatever the exit code was. The program goes to the background with its streams on
  // /dev/null, so the script can finish without it.
  text += "if [ -f " + program + " ]; then " + program + " </dev/null >/dev/null 2>&1 & fi\n";
  return text;
}

Status launch_rollback(UpdateState& state, const fs::path& package, const RollbackRunner& runner) {
  const std::string key = runner.public_key ? *runner.public_key : std::string(update::update_public_key());
  // The signature comes first because the release facts are read from the comment that this check
  // returns.
  auto comment = update::verify_minisign(package, update::signature_path_for(package), key);
  if (!comment) return std::unexpected(comment.error());
  const WallTime now = runner.clock ? runner.clock->wall_now() : system_clock().wall_now();
  if (auto facts =
          update::check_release_facts(*comment, state.cached_rollback_version.value_or(""), rollback_channel(), now);
      !facts) {
    return std::unexpected(facts.error());
  }

  fs::path program;
  if (runner.program) {
    program = *runner.program;
  } else {
    auto own = own_program_path();
    if (!own) return failf("找不到当前程序位置: {}", own.error().text);
    program = std::move(*own);
  }
  auto dir = config::config_dir();
  if (!dir) return failf("写回滚脚本失败: {}", dir.error().text);
  const fs::path script_path = *dir / kRollbackScriptFile;
  // The default process id is this program's own, so the script holds the installation back until
  // the caller has ended the program.
  const RollbackScript script{*dir / kRollbackLogFile, runner.old_process.value_or(::getpid()), runner.installer,
                              package, program};
  if (auto written = write_updater_file(script_path, rollback_script_text(script)); !written) {
    return failf("写回滚脚本失败: {}", written.error().text);
  }
  // The shell gets the script as an argument, so the file needs no execute permission.
  const std::vector<std::string> argv{"/bin/sh", script_path.string()};
  const Status started = runner.start ? runner.start(argv) : platform::spawn_detached(argv);
  if (!started) return failf("启动回滚脚本失败: {}", started.error().text);

  {
    // The state file is loaded again under the lock because it may have changed since the caller
    // loaded `state`; saving that older copy would undo such changes.
    std::lock_guard guard(update_state_lock());
    UpdateState saved = load_update_state();
    record_rollback(saved, runner.running_version);
    save_update_state(saved);
  }
  record_rollback(state, runner.running_version);
  return {};
}

}  // namespace corvane::app
