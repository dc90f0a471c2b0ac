/*
 * Carries an update check from the channel's answer to its recorded outcome. The facility is built
 * from the shared settings and asked first; a failure there ends the check with a short code left
 * on the shared object. After an answer, the rollback facts are refreshed, then the answer is
 * published in memory, in the state file and in the tray. The rollback step reports nothing back,
 * so an unreachable manifest does not fail the check.
 */
#include "app/updater/update_check.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/config/config_store.hpp"
#include "core/hub/hub_state.hpp"
#include "core/hub/upgrade_commands.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/station/upgrade_policy.hpp"
#include "core/update/minisign.hpp"

namespace corvane::app {

namespace {

using json = nlohmann::json;

const logging::Logger kLog{"quillory_corvane::updater::check"};

// A member that counts only as a JSON string.
std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns a pointer into the parsed document, valid only while that document lives. Null stands
// for a non-object parent, an absent key and a value of another type alike.
const json* object_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

Result<UpdateFacility> make_update_facility(const UpdaterShared& shared) {
  const auto config = shared.update_facility_config();
  return UpdateFacility::create(config ? *config : build_update_facility_config(), shared.clock_ptr());
}

boost::asio::awaitable<Result<std::optional<UpdateRecord>>> check_for_update(UpdaterShared& shared) {
  auto facility = make_update_facility(shared);
  if (!facility) {
    shared.set_last_check_error("check_blocked");
    co_return fail("更新服务没准备好：" + facility.error().text);
  }
  auto found = co_await facility->check();
  if (!found) {
    shared.set_last_check_error("check_failed");
    co_return fail("检查更新失败，请确认网络通畅后重试。（" + found.error().text + "）");
  }
  shared.set_last_check_error(std::nullopt);

  co_await fetch_update_manifest(shared);

  UpdateCheckResult result;
  result.current_version = facility->config().current_version;
  std::optional<AvailableUpdate> available;
  // Copies instead of moving, because the record inside `found` is still returned to the caller
  // below. Without an update `available` stays empty, which later clears the stored fields.
  if (const auto& update = *found) {
    result.available = true;
    result.version = update->version;
    result.notes = update->notes;
    result.published_at = update->published_at;
    available = AvailableUpdate{update->version, update->notes, update->published_at};
  }
  shared.set_last_check_result(std::move(result));
  // The job borrows locals of this coroutine; awaiting it keeps them alive until it finishes.
  co_await runtime::run_blocking([&shared, &available] {
    set_available_update(std::move(available));
    shared.refresh_update_tray_tooltip();
  });
  co_return found;
}

std::optional<std::filesystem::path> rollback_signature_path() {
  const auto dir = config::config_dir();
  if (!dir) return std::nullopt;
  return update::signature_path_for(*dir / kRollbackFolder / kRollbackPackageFile);
}

std::string rollback_manifest_url(const UpdaterShared& shared) {
  // The brand's own channel, as installs read it: the shared manifest names another brand's package.
  const auto config = shared.update_facility_config();
  return config ? config->endpoint : build_update_facility_config().endpoint;
}

bool store_rollback_information(std::string_view body) {
  const auto manifest = codec::parse_json(body);
  if (!manifest) return false;
  const json* rollback = object_member(*manifest, "rollback");
  if (!rollback) return false;
  auto version = text_member(*rollback, "version");
  const json* platforms = object_member(*rollback, "platforms");
  const json* target = platforms ? object_member(*platforms, kUpdateTarget) : nullptr;
  auto url = target ? text_member(*target, "url") : std::nullopt;
  // Both values are required before the lock is taken, so an incomplete entry touches no file.
  // Past this point `target` is non-null, since the address was read from it.
  if (!version || !url) return false;
  const auto signature = text_member(*target, "signature");

  // Loading and saving do not lock by themselves, so the guard spans both; otherwise a concurrent
  // writer's fields could be lost. It also covers the signature file, so overlapping calls do not
  // interleave.
  std::lock_guard guard(update_state_lock());
  UpdateState state = load_update_state();
  state.cached_rollback_version = std::move(version);
  state.cached_rollback_url = std::move(url);
  save_update_state(state);
  if (const auto path = rollback_signature_path()) {
    if (signature) {
      (void)write_updater_file(*path, *signature);
    } else {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
  }
  return true;
}

boost::asio::awaitable<void> fetch_update_manifest(const UpdaterShared& shared) {
  const auto config = shared.update_facility_config();
  net::HttpRequest request;
  request.url = rollback_manifest_url(shared);
  // Loopback HTTP is permitted only by a configuration set on `shared`; without one the flag is
  // false.
  if (auto address = check_update_address(request.url, config && config->allow_loopback_http); !address) {
    kLog.debug("rollback manifest not read: {}", address.error().text);
    co_return;
  }
  request.connect_timeout = std::chrono::seconds{15};
  request.total_timeout = std::chrono::seconds{15};
  request.max_body_bytes = kRollbackManifestMaxBytes;
  request.user_agent = config ? config->user_agent : build_update_facility_config().user_agent;
  auto reply = co_await net::http_send(std::move(request));
  if (!reply) {
    kLog.debug("rollback manifest not read: {}", reply.error().text);
    co_return;
  }
  const std::string body = std::move(reply->body);
  // The result is dropped: a body without usable rollback facts leaves the earlier ones in place.
  co_await runtime::run_blocking([&body] { return store_rollback_information(body); });
}

}  // namespace corvane::app
