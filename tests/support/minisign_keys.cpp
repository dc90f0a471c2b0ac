/*
 * Makes signing keys and package signatures by running the minisign program. make_minisign_key()
 * returns the paths of a new key pair, which minisign_sign() then uses; both go through
 * run_minisign(), which turns a failed start or a failed exit into an exception.
 */
#include "support/minisign_keys.hpp"

#include <stdexcept>
#include <vector>

#include "core/base/base64.hpp"
#include "core/platform/process.hpp"
#include "core/update/minisign.hpp"
#include "support/test_support.hpp"

namespace corvane::testing {
namespace {

void run_minisign(std::vector<std::string> args) {
  platform::Command command;
  command.program = "minisign";
  command.args = std::move(args);
  auto run = platform::run(command, std::chrono::seconds(60));
  if (!run) throw std::runtime_error(run.error().text);
  if (!run->success()) throw std::runtime_error("minisign failed: " + run->std_err);
}

}  // namespace

MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run_minisign({"-G", "-W", "-p", key.public_file, "-s", key.secret_file});
  // Read only after the run above, which creates the public key file.
  key.wrapped = base64_encode(read_file(key.public_file));
  return key;
}

std::filesystem::path minisign_sign(const std::filesystem::path& package, const std::string& comment,
                                    const MinisignKey& key, bool legacy) {
  const auto signature = update::signature_path_for(package);
  // -x names the signature file outright, because minisign's own default ends in ".minisig" and
  // not where signature_path_for() points.
  std::vector<std::string> args{"-S", "-s", key.secret_file, "-m", package, "-x", signature, "-t", comment};
  // Goes in right behind "-S", giving "-S -l -s ...", so no option is parted from its value.
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_minisign(std::move(args));
  return signature;
}

}  // namespace corvane::testing
