// The in-process rows of diagnostics and logs: 26 and 27.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/inproc/harness.hpp"
#include "core/base/clock.hpp"
#include "core/base/gzip.hpp"
#include "core/diag/log_pull.hpp"
#include "core/logging/redaction.hpp"
#include "core/records/diag_journal.hpp"

namespace corvane::bench::inproc {

// ---- row 26: a diagnostic event into a full journal ----

// The journal at its cap (2000 events), as on a station whose uploads have been failing: each new
// event reads the state and the queue, drops the oldest and rewrites both files, as the blocking
// part of submit_diag_event does. The floor writes the same 2000 events once.
Paths diag_event_journal(bool) {
  namespace records = corvane::records;
  namespace fs = std::filesystem;
  struct State {
    ScratchFolder scratch;
    fs::path journal;
    fs::path floor_dir;
    std::vector<records::StoredDiagEvent> events;
    std::uint64_t last_seq = 0;
    bool floor_ok = false;
  };
  auto state = std::make_shared<State>();
  state->journal = state->scratch.path / "journal";
  state->floor_dir = state->scratch.path / "floor";
  const auto redact = [](std::string_view text) { return corvane::logging::redact_outgoing_text(text); };
  const records::DiagEvent event = records::diag_event_error(
      "print", "printer_offline", "打印机离线: Bearer abc.def rtsp://u:p@10.0.0.5/s token=x (job 42)");
  for (std::size_t i = 0; i < records::kDiagQueueCap; ++i) {
    auto seq = records::enqueue_diag_event(state->journal, event, "quillory", redact, corvane::system_clock());
    expect(seq.has_value(), "the journal fills");
  }
  auto filled = records::read_diag_queue(state->journal);
  expect(filled && filled->size() == records::kDiagQueueCap, "the journal holds 2000 events");
  state->events = std::move(*filled);
  Paths paths;
  paths.hub = [state, event, redact] {
    auto seq = records::enqueue_diag_event(state->journal, event, "quillory", redact, corvane::system_clock());
    state->last_seq = seq ? *seq : 0;
    g_sink = g_sink + state->last_seq;
  };
  paths.floor = [state] { state->floor_ok = records::write_diag_queue(state->floor_dir, state->events).has_value(); };
  paths.check = [state] {
    expect(state->last_seq > records::kDiagQueueCap, "each event gets the next number");
    expect(state->floor_ok, "the floor writes the queue");
    const auto queue = records::read_diag_queue(state->journal);
    expect(queue && queue->size() == records::kDiagQueueCap, "the journal stays at its cap");
    expect(queue->back().seq == state->last_seq, "the newest event is last");
    expect(queue->back().message.find("abc.def") == std::string::npos, "the stored message is masked");
  };
  return paths;
}

// ---- row 27: a log pull's segment ----

// An 8 MiB window of hub.log lines as a busy station writes them (texts the redactor reacts to
// among plain ones), made into the upload: redaction with the check pass, header, gzip.
Paths log_segment(bool) {
  struct State {
    corvane::logging::LogWindow window;
    std::size_t last_gz = 0;
    std::size_t floor_gz = 0;
  };
  auto state = std::make_shared<State>();
  const char* kinds[] = {
      "INFO ws: print job 4411 done on printer Dock-2 in 812 ms",
      "WARN cloud: GET https://wms.quillory.example/api/corvanes/r1/x?token=abc failed: timeout",
      "INFO recorder: segment /var/lib/quillory/seg-20260301T100000.mp4 closed (41.2 MiB)",
      "DEBUG relay connect rtsp://admin:s3cret@10.0.0.5:554/stream1",
      "INFO scale: 1.250 kg stable",
  };
  std::string& text = state->window.text;
  for (std::size_t i = 0; text.size() < (std::size_t{8} << 20); ++i) {
    text += "2026-03-01 10:" + std::to_string(10 + i / 6000 % 50) + ":" + std::to_string(10 + i / 100 % 50) + "  ";
    text += kinds[i % std::size(kinds)];
    text += '\n';
  }
  const corvane::WallTime start{std::chrono::seconds{1'772'359'200}};
  state->window.first_ts = start;
  state->window.last_ts = start + std::chrono::hours{1};
  state->window.empty = false;
  Paths paths;
  paths.hub = [state, start] {
    auto segment = corvane::diag::make_log_segment(start, start + std::chrono::hours{1}, state->window);
    state->last_gz = segment ? segment->gz.size() : 0;
    g_sink = g_sink + state->last_gz;
  };
  paths.floor = [state] {
    const auto gz = corvane::gzip_compress(state->window.text);
    state->floor_gz = gz ? gz->size() : 0;
    g_sink = g_sink + state->floor_gz;
  };
  paths.check = [state] {
    expect(state->last_gz > 0, "the segment is made");
    expect(state->floor_gz > 0, "the floor compresses");
  };
  return paths;
}

}  // namespace corvane::bench::inproc
