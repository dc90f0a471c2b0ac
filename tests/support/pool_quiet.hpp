#pragma once
// Waits (up to 60 s) in its destructor until the process's blocking pool has no job left. A fixture
// declares it after its ScopedEnv members and before what starts work (runtimes, servers, fakes):
// jobs still running once those are gone (a curl transfer reading no_proxy, a time conversion
// reading TZ, a spawn copying the environment) end before the environment is restored under them,
// since setenv may not race a getenv on another thread.
#include <chrono>

#include <gtest/gtest.h>

#include "core/runtime/blocking_pool.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::testing {

class BlockingPoolQuiet {
 public:
  BlockingPoolQuiet() = default;
  ~BlockingPoolQuiet() {
    EXPECT_TRUE(eventually([] { return runtime::blocking_pool().active_jobs_for_tests() == 0; }))
        << runtime::blocking_pool().active_jobs_for_tests()
        << " blocking jobs still run as the fixture restores its environment";
  }
  BlockingPoolQuiet(const BlockingPoolQuiet&) = delete;
  BlockingPoolQuiet& operator=(const BlockingPoolQuiet&) = delete;
};

}  // namespace corvane::testing
