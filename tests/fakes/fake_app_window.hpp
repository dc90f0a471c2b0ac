#pragma once
// A window (app::AppWindow) whose operations are recorded; the queries answer what the test set.
// Threading: one test thread.
#include <string>
#include <vector>

#include "app/command_router.hpp"

namespace corvane::app::testing {

class FakeWindow final : public AppWindow {
 public:
  Result<bool> minimized = false;
  Result<bool> visible = false;
  std::vector<std::string> ops;
  bool fail_ops = false;  // every operation is recorded, then fails

  Status unminimize() override { return record("unminimize"); }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status set_focus() override { return record("focus"); }
  Result<bool> is_minimized() override { return minimized; }
  Result<bool> is_visible() override { return visible; }

 private:
  Status record(std::string op) {
    ops.push_back(std::move(op));
    if (fail_ops) return fail("window gone");
    return ok();
  }
};

}  // namespace corvane::app::testing
