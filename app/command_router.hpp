#pragma once
// The page's only road into the program: a command name plus one JSON argument object in, a JSON
// text or an error text out.
//
// Threads: route() runs on the caller's thread (the GTK thread) and only matches the name there.
// Inline commands run one after another on the router's own command thread, outside every task
// runtime, so their bodies may take the configuration lock in blocking mode. Task commands run as
// coroutines on the router's task runtime, any number at once. The reply is called exactly once
// (except for a body that skips its answer), from either of those threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "core/base/record_codec.hpp"
#include "core/base/result.hpp"
#include "core/hub/hub_state.hpp"
#include "core/runtime/locked.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/ws/startup_probe.hpp"

namespace corvane::runtime {
class TaskRuntime;
}

namespace corvane::app {

// ---- the command table ----

enum class ArgType : std::uint8_t {
  kString,
  kBool,
  kI64,         // signed 64-bit integer
  kU64,         // unsigned 64-bit integer
  kU32,         // unsigned 32-bit integer
  kF32,         // any JSON number, kept as a 32-bit float
  kStringList,  // array of strings
  kObject,      // a record of the owning command, decoded by its body
  kJson,        // any JSON value, read by the body; null counts as given (only absence is refused)
};

struct ArgSpec {
  std::string_view key;  // lowerCamelCase
  ArgType type;
  bool optional = false;  // absent or null: no value
};

enum class RunMode : std::uint8_t { kInline, kTask };

// Managed state a command takes, as bits.
enum StateNeed : std::uint8_t {
  kNeedHub = 1,
  kNeedStartupMode = 2,
  kNeedScalePreviews = 4,
  kNeedUpdater = 8,
  kNeedApp = 16,
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  std::uint8_t needs = 0;  // StateNeed bits
  RunMode mode = RunMode::kInline;
};

// All 99 commands, in a fixed order.
std::span<const CommandSpec> command_table_for_tests();
// Exact, byte-for-byte match; names outside 12..38 bytes are refused without comparing. No allocation.
const CommandSpec* find_command(std::string_view name);

// ---- decoded arguments ----

// The arguments of one call after decoding: every required key is present and of its type, every
// optional one is of its type or absent (null counts as absent).
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(Json values) : values_(std::move(values)) {}

  bool has(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  float f32(std::string_view key) const;
  std::optional<float> opt_f32(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  // The raw JSON of an object or JSON argument (null when absent).
  const Json& object(std::string_view key) const;

 private:
  Json values_ = Json::object();
};

// ---- the rejection texts of the routing layer ----

std::string not_found_text(std::string_view command);
// What the window's bridge rejects a call with: the error's text, or with a code the JSON object
// {"code": ..., "message": text}, from which the page words the failure in its language.
std::string bridge_failure_text(const Error& error);
std::string missing_state_text(std::string_view command, std::string_view state);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// ---- bodies ----

struct CommandContext {
  const CommandSpec& command;
  const CommandArgs& args;
  const ManagedState& state;
  runtime::TaskRuntime& runtime;  // the window task runtime
  // A body that does not return (restart) calls this so that nothing is answered.
  void skip_answer() const { *answer_skipped = true; }
  bool* answer_skipped;
};

using InlineBody = std::function<Result<Json>(const CommandContext&)>;
using TaskBody = std::function<boost::asio::awaitable<Result<Json>>(const CommandContext&)>;

// The answer: compact JSON text on success, the rejection text on failure. Thread-safe; called on
// the command thread or a task runtime thread.
using Reply = std::function<void(Result<std::string> answer)>;

class CommandRouter {
 public:
  // `task_threads`: threads of the window task runtime ("window-1", ...). Its commands wait on the
  // hub's locks and the network and hand blocking work to the blocking pool.
  explicit CommandRouter(ManagedState state, std::size_t task_threads = 2);
  // Stops the command thread (queued inline calls are dropped unanswered) and the task runtime.
  ~CommandRouter();
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  // Binds a body to its row. Done at start-up, before the first route(); a name not in the table or
  // of the other run mode is refused.
  Status bind_inline(std::string_view name, InlineBody body);
  Status bind_task(std::string_view name, TaskBody body);

  // Matches the name and hands the call over; false when the name is not in the table or its row
  // has no body yet (the caller then rejects with not_found_text). Never waits.
  bool route(std::string_view name, nlohmann::json args, Reply reply);

  const ManagedState& state() const { return state_; }
  runtime::TaskRuntime& task_runtime();

 private:
  struct Impl;
  ManagedState state_;
  std::unique_ptr<Impl> impl_;
};

// Decodes the arguments of one call (the router's step before every body).
Result<CommandArgs> decode_args(const CommandSpec& command, const nlohmann::json& args);

}  // namespace corvane::app
