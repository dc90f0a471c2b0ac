#pragma once
// Shared pieces of the window command tests: a saved hub state and a reply collector (the fake
// window and application are in tests/fakes).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_router.hpp"
#include "core/config/config_store.hpp"
#include "core/config/hub_config.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/fake_app_handle.hpp"

namespace corvane::app::testing {

// A hub state over `config`, with the configuration and the roster (`entries`) saved to their files
// under the test's APPDATA, as a running program would have left them. Throws when a save fails.
inline std::shared_ptr<hub::HubState> saved_hub_state(config::HubConfig config, std::vector<ws::BindingEntry> entries,
                                                      std::shared_ptr<const codec::Sealer> sealer) {
  hub::HubStateOptions options;
  options.sealer = sealer;
  auto hub = ws::create_hub_state(std::move(config), options);
  {
    auto live = hub->config.read_blocking();
    if (auto saved = config::save_config(*live, sealer.get()); !saved) throw std::runtime_error(saved.error().text);
  }
  {
    auto file = hub->roster().file().write_blocking();
    file->entries = std::move(entries);
    if (auto saved = ws::save_bindings_file(*file); !saved) throw std::runtime_error(saved.error().text);
  }
  return hub;
}

// Collects the answer of one call; wait() gives up after 20 s so a lost reply fails the test.
class ReplyBox {
 public:
  Reply reply() {
    return [this](Result<std::string> answer) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      cv_.notify_all();
    };
  }
  Result<std::string> wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !answers_.empty(); })) {
      return fail("no reply");
    }
    return answers_.front();
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return !answers_.empty();
  }
  // The answer parsed as JSON; a rejection becomes {"error": text}.
  nlohmann::json wait_json() {
    auto answer = wait();
    if (!answer) return nlohmann::json{{"error", answer.error().text}};
    return nlohmann::json::parse(*answer);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Result<std::string>> answers_;
};

}  // namespace corvane::app::testing
