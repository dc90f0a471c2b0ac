/*
 * Runs scale previews end to end: bytes written to a pseudo-terminal are parsed by a reader thread
 * in the registry, and a preview thread looks at the latest reading round by round and sends
 * changes to an emitter. A recorder stands in for the window and a counting pause hook shows when
 * rounds have passed, so the tests wait for conditions and not for fixed times. Starting a preview
 * hands it a subscription, which keeps the reader running until the preview is stopped. Two plain
 * tests cover the payload text and the lookup of a configured scale without any threads.
 */
#include "core/devices/scale/scale_preview.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/unit/devices/scale_engine_support.hpp"

using namespace corvane;
using namespace corvane::devices;
using namespace scale_test;
using json = nlohmann::ordered_json;

namespace {

// What the window would have received, with the time of each event. The callbacks share their
// state, so a preview thread that outlives a failed test never writes into a dead stack frame.
struct Recorder {
  struct Event {
    std::string name;
    json payload;
    std::chrono::steady_clock::time_point at;
  };
  // The preview thread writes here while the test thread reads, so both the events and the refuse
  // flag are touched only under the mutex.
  struct State {
    std::mutex mutex;
    std::vector<Event> events;
    bool refuse = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  ScalePreviewEmitter emitter() {
    // The lambda holds its own shared_ptr and not the Recorder. A refused call returns before
    // anything is stored, so the event count stays unchanged.
    return [state = state](std::string_view name, const std::string& payload) -> Status {
      std::lock_guard lock(state->mutex);
      if (state->refuse) return fail("window closed");
      state->events.push_back({std::string(name), json::parse(payload), std::chrono::steady_clock::now()});
      return {};
    };
  }
  void refuse_all() {
    std::lock_guard lock(state->mutex);
    state->refuse = true;
  }
  std::size_t size() {
    std::lock_guard lock(state->mutex);
    return state->events.size();
  }
  // Returns a copy, so a test can index the events without the lock while the preview thread goes
  // on appending.
  std::vector<Event> copy() {
    std::lock_guard lock(state->mutex);
    return state->events;
  }
};

// Counts the preview's rounds so a test can tell that a change has been looked at.
struct Rounds {
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
  ScalePreviewOptions options(std::chrono::milliseconds interval = 5ms) {
    ScalePreviewOptions o;
    o.interval = interval;
    // The count rises after the sleep, so one increment marks the end of the pause that follows a
    // round.
    o.pause = [done = done](std::chrono::milliseconds wait) {
      std::this_thread::sleep_for(wait);
      done->fetch_add(1);
    };
    return o;
  }
  // Two whole rounds from now: the second one started after this call.
  bool two_more() {
    // One increment is not enough, since it may end a pause that began before this call. With 7
    // done, the 8th may be such a pause; the round after it sees the change, and the 9th shows
    // that this round is over.
    const int from = done->load();
    return wait_until([&] { return done->load() >= from + 2; });
  }
};

class ScalePreviewTest : public ScaleThreadsTest {
 protected:
  void SetUp() override {
    registry = ScaleRegistry::create();
    entry = serial_entry("scale-ser:p1", pty.near);
  }
  ScaleSubscription subscribe() {
    auto sub = subscribe_scale(registry, entry);
    EXPECT_TRUE(sub) << sub.error().display_text();
    return std::move(*sub);
  }
  // Asks the registry and not the window, so it proves that the reader has parsed a line even when
  // the preview rightly stays silent. It says nothing about whether a round has looked at the
  // reading yet; that is what two_more() is for.
  bool reading_seen(double grams, std::string_view unit) {
    return wait_until([&] {
      auto r = scale_reading_snapshot(*registry, entry.device_id);
      return r && std::abs(r->weight_g - grams) < 1e-6 && r->unit == unit;
    });
  }

  PtyPair pty;
  std::shared_ptr<ScaleRegistry> registry;
  config::ScaleEntry entry;
  // Declared last and therefore destroyed first, before the entry, the registry and the terminal
  // pair that running previews depend on.
  ScalePreviews previews;
};

}  // namespace

TEST(ScalePreviewUnits, PayloadFields) {
  // The expected text is compared as a whole, so key order counts too. A NaN weight becomes null
  // while its unit and stability are still sent, because JSON has no NaN.
  const struct {
    const char* name;
    std::optional<ScaleReading> reading;
    std::optional<std::string> state;
    const char* expected;
  } cases[] = {
      {"nothing yet", std::nullopt, std::nullopt,
       R"({"device_id":"s","weight_g":null,"unit":null,"stable":null,"state":null})"},
      {"reading and state", ScaleReading{"kg", 1250.5, true}, "overload",
       R"({"device_id":"s","weight_g":1250.5,"unit":"kg","stable":true,"state":"overload"})"},
      {"weight not a number", ScaleReading{"g", std::nan(""), false}, "error",
       R"({"device_id":"s","weight_g":null,"unit":"g","stable":false,"state":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scale_preview_payload("s", c.reading, c.state), c.expected);
  }
}

TEST(ScalePreviewUnits, ConfiguredScaleIsFoundByExactId) {
  // Two entries share an id, and the empty port tells that the first one wins. Other letter case,
  // a bare prefix and an empty id all miss.
  std::vector<config::ScaleEntry> scales{serial_entry("scale-ser:a", "/dev/ttyUSB0"), serial_entry("scale:SN1", ""),
                                         serial_entry("scale:SN1", "second")};
  auto found = find_configured_scale_entry(scales, "scale:SN1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, "");
  for (std::string_view id : {"scale:sn1", "scale-ser:", ""}) {
    auto missing = find_configured_scale_entry(scales, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().text, "找不到这台电子秤，请先添加这台秤");
  }
  EXPECT_EQ(threads_named("scale-"), 0);
}

TEST_F(ScalePreviewTest, EmitsOnlyWhenWeightStabilityOrStateChanges) {
  Recorder window;
  Rounds rounds;
  ASSERT_TRUE(start_scale_preview(previews, registry, subscribe(), window.emitter(), rounds.options()));
  ASSERT_TRUE(wait_until([&] { return window.size() == 1; }));
  auto first = window.copy()[0];
  EXPECT_EQ(first.name, "scale-preview");
  EXPECT_EQ(first.payload.dump(),
            R"({"device_id":"scale-ser:p1","weight_g":null,"unit":null,"stable":null,"state":null})");

  pty.write("1000.01 g\n");
  ASSERT_TRUE(wait_until([&] { return window.size() == 2; }));
  pty.write("1000.01 g\n1000.01 g\n");
  ASSERT_TRUE(rounds.two_more());
  // Changes are measured against the last weight sent, 1000.01. This one is 0.03 g away and stays
  // silent; 1000.06 further down is only 0.02 g from the reading before it but 0.05 g from the one
  // sent, so it is reported.
  pty.write("1000.04 g\n");
  ASSERT_TRUE(reading_seen(1000.04, "g"));
  ASSERT_TRUE(rounds.two_more());
  // The same weight in another unit.
  pty.write("1.00004 kg\n");
  ASSERT_TRUE(reading_seen(1000.04, "kg"));
  ASSERT_TRUE(rounds.two_more());
  // Still the empty first event and 1000.01: neither repeats, nor a small step, nor a new unit
  // alone causes an event.
  EXPECT_EQ(window.size(), 2u);

  pty.write("1000.06 g\n");
  ASSERT_TRUE(wait_until([&] { return window.size() == 3; }));
  const auto events = window.copy();
  EXPECT_DOUBLE_EQ(events[1].payload["weight_g"].get<double>(), 1000.01);
  EXPECT_EQ(events[1].payload["unit"], "g");
  EXPECT_EQ(events[1].payload["stable"], false);
  EXPECT_EQ(events[1].payload["state"], nullptr);
  EXPECT_DOUBLE_EQ(events[2].payload["weight_g"].get<double>(), 1000.06);
  stop_scale_preview(previews, entry.device_id);
}

TEST_F(ScalePreviewTest, SecondStartKeepsOneThreadAndTheReader) {
  corvane::testing::LogCapture log;
  Recorder first_window;
  Recorder second_window;
  Rounds rounds;
  ASSERT_TRUE(start_scale_preview(previews, registry, subscribe(), first_window.emitter(), rounds.options()));
  ASSERT_TRUE(wait_until([&] { return first_window.size() == 1; }));
  pty.write("42 g\n");
  ASSERT_TRUE(wait_until([&] { return first_window.size() == 2; }));

  // subscribe() is evaluated before the start call runs, so the second subscription exists before
  // the first preview is replaced and the reader never loses its last user.
  ASSERT_TRUE(start_scale_preview(previews, registry, subscribe(), second_window.emitter(), rounds.options()));
  // The new preview reports at once what the still-open reader holds.
  ASSERT_TRUE(wait_until([&] { return second_window.size() == 1; }));
  EXPECT_DOUBLE_EQ(second_window.copy()[0].payload["weight_g"].get<double>(), 42.0);
  // The replaced thread ends in its own time, so the thread count has to be polled, while the
  // table of previews can be checked at once.
  EXPECT_TRUE(wait_until([] { return threads_named("scale-preview-") == 1; }));
  EXPECT_EQ(previews.size(), 1u);
  EXPECT_TRUE(scale_reader_running(*registry, entry.device_id));
  EXPECT_FALSE(log.contains(kScaleReaderExitText));

  stop_scale_preview(previews, entry.device_id);
  EXPECT_FALSE(previews.contains(entry.device_id));
  // The reader counts as not running as soon as the stop returns, but its exit text is logged
  // later by the thread itself and has to be awaited.
  EXPECT_FALSE(scale_reader_running(*registry, entry.device_id));
  EXPECT_TRUE(wait_until([&] { return log.contains(kScaleReaderExitText); }));
}

TEST_F(ScalePreviewTest, NothingIsEmittedAfterAStop) {
  Recorder window;
  ScalePreviewOptions options;  // the real 150 ms rounds
  ASSERT_TRUE(start_scale_preview(previews, registry, subscribe(), window.emitter(), options));
  ASSERT_TRUE(wait_until([&] { return window.size() == 1; }));
  pty.write("7 g\n");
  ASSERT_TRUE(reading_seen(7, "g"));

  // Taken before the stop call, so an event that arrives while the stop is in progress is counted
  // as late as well.
  const auto stopped_at = std::chrono::steady_clock::now();
  stop_scale_preview(previews, entry.device_id);
  pty.write("8 g\n9 g\n");
  // Waiting for the thread to be gone makes the copy below final: nothing can be appended after
  // it.
  EXPECT_TRUE(wait_until([] { return threads_named("scale-preview-") == 0; }));
  // Only a round already under way when the flag was set may still report, and only once; how
  // late it reports depends on the machine's load, so its time proves nothing.
  const auto events = window.copy();
  EXPECT_LE(std::ranges::count_if(events, [&](const auto& event) { return event.at > stopped_at; }), 1);
  EXPECT_FALSE(scale_reader_running(*registry, entry.device_id));
}

TEST_F(ScalePreviewTest, FailedEmissionEndsTheThreadButKeepsTheEntry) {
  Recorder window;
  // Must come before the start, or the first payload could still be accepted.
  window.refuse_all();
  Rounds rounds;
  ASSERT_TRUE(start_scale_preview(previews, registry, subscribe(), window.emitter(), rounds.options()));
  EXPECT_TRUE(wait_until([] { return threads_named("scale-preview-") == 0; }));
  // The thread is over, but its entry still holds the subscription, so the reader goes on until an
  // explicit stop. Stopping must therefore also work for a preview whose thread has already ended.
  EXPECT_TRUE(previews.contains(entry.device_id));
  EXPECT_TRUE(scale_reader_running(*registry, entry.device_id));

  stop_scale_preview(previews, entry.device_id);
  EXPECT_FALSE(scale_reader_running(*registry, entry.device_id));
}
