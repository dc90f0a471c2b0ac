/*
 * Packs a control-only Debian package with the real dpkg-deb and makes the matching release
 * comment, cloud answer and hub config. The kit's package, the answer's target version and the
 * "row-a" in both answer and config have to agree, so change them together.
 */
#include "support/hub_package.hpp"

#include <chrono>
#include <stdexcept>

#include "core/platform/process.hpp"
#include "support/test_support.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

fs::path build_hub_package(const fs::path& dir, const std::string& name, const std::string& version) {
  // Staging tree beside the output: "hub.deb" is packed from "hub.deb.root", so the two paths
  // differ within `dir`.
  const fs::path root = dir / (name + ".root");
  fs::create_directories(root / "DEBIAN");
  write_file(root / "DEBIAN" / "control",
             "Package: quillory-corvane\nVersion: " + version +
                 "\nArchitecture: all\nMaintainer: Packing <packing@example.com>\nDescription: station hub\n");
  platform::Command build;
  build.program = "/usr/bin/dpkg-deb";
  // Entries are recorded as root's, so the build needs neither root nor fakeroot.
  build.args = {"--build", "--root-owner-group", root.string(), (dir / name).string()};
  const auto built = platform::run(build, std::chrono::seconds(60));
  // An empty result carries the run's own error; a failed exit is explained by dpkg-deb's standard
  // error.
  if (!built || !built->success()) {
    throw std::runtime_error("dpkg-deb --build: " + (built ? built->std_err : built.error().text));
  }
  return dir / name;
}

std::string release_comment(const std::string& version, const std::string& channel, long long expires) {
  return "corvane-release version=" + version + " channel=" + channel + " expires=" + std::to_string(expires);
}

}  // namespace corvane::testing

namespace corvane::testing {

// Members initialise in declaration order, so `dir` has to stay declared before `key` and
// `package`, which write into it.
UpdateReleaseKit::UpdateReleaseKit()
    : key(make_minisign_key(dir.path(), "release")), package(build_hub_package(dir.path(), "hub.deb")) {}

nlohmann::json upgrade_command(const std::string& status) {
  return {{"ok", true},
          {"command", {{"id", "cmd-1"}, {"hub_id", "row-a"}, {"target_version", "1.4.2"}, {"status", status}}}};
}

std::string station_config(const FakeCloud& cloud) {
  return "[hub]\ntoken_hash = \"proof\"\n[cloud]\nsupabase_anon_key = \"anon\"\nhub_row_id = \"row-a\"\napi_base = \"" +
         cloud.base_url() + "\"\n";
}

}  // namespace corvane::testing
