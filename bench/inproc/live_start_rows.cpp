// How soon a live view shows the camera's present: from a viewer's connect to its first picture
// under a second old, when the ingest that serves it connects only then (the recorder has made
// pictures for its tap all the while) against a start on a ring the ingest has kept filling.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "bench/inproc/harness.hpp"
#ifdef CORVANE_BENCH_FAKE_CLOUD
#include "tests/support/live_glass_rig.hpp"
#endif

namespace corvane::bench::inproc {

#ifdef CORVANE_BENCH_FAKE_CLOUD
namespace {

// One viewer from its connect to its first fresh picture, on a rig of its own (camera, recorder and
// viewer all new: a start is what is measured). The short run walks the path and judges no time:
// its first picture of any age will do, however late a loaded machine shows it.
double connect_to_fresh_ms(corvane::testing::LiveGlassRig::Ingest ingest, bool short_run) {
  corvane::testing::LiveGlassRig rig(10, ingest);
  rig.start_ingest();
  const auto by = rig.connected_at() + std::chrono::minutes(2);
  if (short_run) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now());
    if (!rig.next_hub(std::max(left, std::chrono::milliseconds(1)))) {
      expect(false, "a picture through the hub\n" + rig.recorder_and_ingest_text() + "\nthe viewer said:\n" +
                        rig.viewer_text());
    }
  } else {
    const auto found = corvane::testing::first_fresh_frame([&](auto left) { return rig.next_hub(left); }, by);
    if (!found.fresh) {
      expect(false, "a picture under a second old through the hub\n" + rig.recorder_and_ingest_text() +
                        "\nthe viewer said:\n" + rig.viewer_text());
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - rig.connected_at()).count();
}

}  // namespace

Paths live_view_start(bool short_run) {
  using Ingest = corvane::testing::LiveGlassRig::Ingest;
  Paths p;
  p.hub_value = [short_run] { return connect_to_fresh_ms(Ingest::kAfterViewer, short_run); };
  p.floor_value = [short_run] { return connect_to_fresh_ms(Ingest::kFirst, short_run); };
  p.check = [] {};
  return p;
}
#endif

}  // namespace corvane::bench::inproc
