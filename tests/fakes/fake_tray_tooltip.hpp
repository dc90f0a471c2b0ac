#pragma once
// A tray (app::TrayTooltip) that records every tooltip it is given. Any thread.
#include <mutex>
#include <string>
#include <vector>

#include "app/startup.hpp"

namespace corvane::app::testing {

class FakeTray final : public TrayTooltip {
 public:
  void set_tooltip(std::string text) override {
    std::lock_guard lock(mutex_);
    tooltips_.push_back(std::move(text));
  }
  std::vector<std::string> tooltips() {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> tooltips_;
};

}  // namespace corvane::app::testing
