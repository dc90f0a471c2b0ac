/*
 * Makes a system account with useradd for one test and deletes it with userdel. The constructor
 * creates the account and reads its ids back from the passwd database, as() puts those ids in
 * front of a command line, and the destructor removes the account. as() only builds the argv;
 * starting it is left to the caller.
 */
#include "tests/support/local_account.hpp"

#include <chrono>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

#include "core/platform/process.hpp"

namespace corvane::testing {
namespace {

Result<platform::RunResult> run(const std::vector<std::string>& argv) {
  platform::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::discard();
  return platform::run(command, std::chrono::seconds(60));
}

}  // namespace

LocalAccount::LocalAccount(std::string name, std::string shell)
    : name_(std::move(name) + "-" + std::to_string(::getpid())) {
  (void)run({"/usr/sbin/userdel", name_});  // left behind by an aborted run
  // useradd refuses while another process holds the account files' lock: a few tries.
  bool made = false;
  for (int attempt = 0; attempt < 5 && !made; ++attempt) {
    const auto added = run({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", shell, name_});
    made = added && added->success();
  }
  if (!made) throw std::runtime_error("useradd " + name_);
  // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied out
  // at once.
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) throw std::runtime_error("no passwd entry for " + name_);
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

LocalAccount::~LocalAccount() { (void)run({"/usr/sbin/userdel", name_}); }

std::vector<std::string> LocalAccount::as(std::vector<std::string> argv) const {
  // {"id", "-u"} becomes setpriv, its options, "--", "id", "-u"; the "--" keeps setpriv from
  // taking options of the command as its own.
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                             "--clear-groups", "--"});
  return argv;
}

}  // namespace corvane::testing
