#pragma once
// Another local account for the length of a test (removed again), as the attacker or as a second
// user of the station: made with useradd (root only), it may run programs, nothing more.
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvane::testing {

class LocalAccount {
 public:
  // The name gets this process's id, so that two runs of the suite on one machine never share an
  // account. A system account without a home; `shell` decides whether it counts as a login
  // account. Throws std::runtime_error when it cannot be made.
  explicit LocalAccount(std::string name, std::string shell = "/usr/sbin/nologin");
  ~LocalAccount();
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // `argv` run as this account (setpriv, no supplementary groups).
  std::vector<std::string> as(std::vector<std::string> argv) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace corvane::testing
