#pragma once
// An app::UpdateInstaller for the install flow's tests: it records every context and install it is
// given and answers with a scripted error, or with success, which stands for the update service's
// acceptance (the real client ends the process there).
//
// Threading: install may run on a blocking-pool thread; the recorded lists are read through their
// locked accessors once the flow has ended.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/updater/updater_shared.hpp"

namespace corvane::app::testing {

class FakeUpdateInstaller final : public UpdateInstaller {
 public:
  struct Install {
    UpdateRecord update;
    std::string package;
    std::optional<ServiceInstallContext> context;  // the last context set before it
  };

  // `error`: the answer of every install; none: success.
  explicit FakeUpdateInstaller(std::optional<std::string> error = std::nullopt, bool needs_context = true)
      : needs_context_(needs_context) {
    if (error) error_ = Error{std::move(*error)};
  }
  // An error of a kind of its own (the service missing).
  explicit FakeUpdateInstaller(Error error) : error_(std::move(error)), needs_context_(true) {}

  // Runs inside install before it answers (something changing meanwhile); set before use.
  std::function<void()> during_install;

  Status install(const UpdateRecord& update, const std::string& package) override {
    if (during_install) during_install();
    std::lock_guard lock(mutex_);
    installs_.push_back({update, package, context_});
    if (error_) return std::unexpected(*error_);
    return {};
  }
  std::string name() const override { return needs_context_ ? "updater-service" : "plugin"; }
  bool needs_context() const override { return needs_context_; }
  void set_context(ServiceInstallContext context) override {
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
    contexts_.push_back(*context_);
  }

  std::vector<Install> installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  std::vector<ServiceInstallContext> contexts() const {
    std::lock_guard lock(mutex_);
    return contexts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> error_;
  bool needs_context_;
  std::optional<ServiceInstallContext> context_;
  std::vector<Install> installs_;
  std::vector<ServiceInstallContext> contexts_;
};

}  // namespace corvane::app::testing
