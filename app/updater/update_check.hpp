#pragma once
// The update check as the updater runs it: the channel's answer recorded in the last check
// result, the state file's three available-update fields and the tray tooltip; and the refresh of
// the rollback information (the previous release's version, address and signature) from the
// rollback manifest after every successful check.
//
// Threading: the coroutines run on the caller's task runtime; file work goes to the blocking pool.
// Several checks may run at once; the last one to record wins. No lock is held across an await.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/updater/facility.hpp"
#include "app/updater/updater_shared.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

// The rollback package and its signature in the configuration folder.
inline constexpr std::string_view kRollbackFolder = "rollback";
inline constexpr std::string_view kRollbackPackageFile = "rollback.deb";

inline constexpr std::size_t kRollbackManifestMaxBytes = 1024 * 1024;

// The facility of the updater's settings (the build's unless set on `shared`).
Result<UpdateFacility> make_update_facility(const UpdaterShared& shared);

// Asks the channel; records what it found (or that nothing newer is offered) and refreshes the
// rollback information. The error texts are the user's: "更新服务没准备好：…" or
// "检查更新失败，请确认网络通畅后重试。（…）"; nothing is recorded after a failure.
boost::asio::awaitable<Result<std::optional<UpdateRecord>>> check_for_update(UpdaterShared& shared);

// "rollback/rollback.deb.sig" of the configuration folder; none without a configuration folder.
std::optional<std::filesystem::path> rollback_signature_path();

// The rollback manifest's address: the brand's own channel manifest (the update facility's
// endpoint), the one installs read.
std::string rollback_manifest_url(const UpdaterShared& shared);

// Reads the rollback manifest and stores its rollback information; never fails outwardly: any
// failure leaves the stored information as it was.
boost::asio::awaitable<void> fetch_update_manifest(const UpdaterShared& shared);

// Stores the `rollback` entry of a rollback manifest's body: the version and address in the state
// file, and the signature beside the rollback package (removed when the entry has none, so that an
// older signature never pairs with a newer address). False, and nothing changed, without both a
// version and an address. Blocking file work.
bool store_rollback_information(std::string_view body);

}  // namespace corvane::app
