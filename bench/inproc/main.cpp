// The in-process benchmarks: library paths of the hub timed inside this one process, each against a
// floor timed in the same run on the same data, samples of the two interleaved so that both see the
// same machine load. Writes the figures as JSON for bench/report.py.
//
//   corvane_bench_inproc [--short] [--out FILE] [--models DIR] [--row ID]...
//
// --row runs only the rows named (all of them without it).
// DIR holds the models of tests/fakes/models/make_models.py (scripts/bench.sh writes them first).
//
// --short checks what each path returns (counts and sizes) over a few samples and never judges time.
// A new row is one more entry in rows(): a setup that returns the hub path, the floor and the check,
// declared in bench/inproc/harness.hpp and defined in the file of its group (bench/inproc/*_rows.cpp).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <srtp2/srtp.h>

#include "bench/inproc/harness.hpp"
#include "bench/machine_state.hpp"

using namespace corvane::bench::inproc;

namespace {

// Runs execute in the order listed here, whatever order --row names them in. After the four texts
// and the setup come the sample count of a full run, then two flags: row 19 sets the first to get
// a pair_ratio, 28s the second because it builds a new rig for each sample. The lambdas of 25a,
// 25b, 28 and 28b bind the extra argument their shared setup takes.
std::vector<Row> rows() {
  // Targets are text that main copies into the output; nothing here compares a figure with them.
  // Figures are times, so a rate bound is given with its reciprocal: 0.8x the rate is 1 / 0.8 =
  // 1.25x the time. In row 28 a frame interval at 10 fps is 100 ms, which with 30 ms makes 130; in
  // 28b it is 40 ms, which makes 70.
  return {
      {"8", "model-free detectors, one 1920x1080 frame (camera_offline, camera_occlusion, dock_door_open)",
       "rgb_to_luma over the same frame", "<= 4x floor", model_free_detectors},
      {"9", "keyframe grab at 30 s into a 1080p segment (extract_keyframe, ffmpeg validation included)",
       "one ffmpeg -version run, then the same ffmpeg arguments run bare", "<= 1.25x floor", keyframe_grab, 20},
      {"12", "frames per second through SharedOnnxDetector::detect, 1920x1080 frame, PicoDet-shaped model at 416",
       "bare OpenCV forward of the same model on a ready blob", "rate >= 0.8x floor (time <= 1.25x)", onnx_detect, 100},
      {"13", "packetise and protect a 720p IDR unit (H.264 FU-A packets, SRTP)",
       "srtp_protect alone on the same packets", "<= 1.5x floor", packetise_and_protect},
      {"14", "frame pump cut + decode, 1280x720 MJPEG (MjpegCutter, decode_jpeg_frame)",
       "bare tjDecompress2 of the same frames, handle reused", "<= 1.15x floor", frame_pump_decode},
      {"15",
       "intrusion detector, one 1920x1080 frame, generated YOLOX-shaped model at 416 (letterbox, run, decode, region "
       "test)",
       "bare cv::dnn::Net::forward of the same model bytes on a blob made before timing", "<= 1.25x floor",
       intrusion_detect, 100},
      {"16", "YOLOX decoding and class-wise suppression of 8400 rows holding 20 objects",
       "one pass over the same buffer", "<= 5x floor", yolox_decoding},
      {"17",
       "frames per second through the detection worker (one tick: fresh 1920x1080 frame, PicoDet-shaped detector)",
       "bare OpenCV forward of the same model on a ready blob", "rate >= 0.8x floor (time <= 1.25x)", worker_rate, 50},
      {"18", "frame to outbox line through the detection worker (8 ticks a second, keyframe included)",
       "frame to slot publication plus one sampling period", "<= 1.2x floor", frame_to_outbox, 10},
      {"19", "TS demux to access units, 30 s of the recorder's 720p live tap (TsH264Demuxer, 64 KiB reads)",
       "one pass over the same packets copying every payload into one buffer (no start-code work)",
       "<= 2.5x floor, of each hub/floor pair", ts_demux, 100, true},
      {"20", "zone activity per frame, 20 tracks, 8 zones, full loiter windows",
       "BoxTracker::update alone on the same detections", "<= 2x floor", zone_activity_tracks},
      {"21", "pack piece count per 1920x1080 frame, 10 tracks, no keyframe (quality gate, drift, tracker, session)",
       "BoxTracker::update alone on the same detections", "<= 2x floor", pack_piece_count_frame},
      {"22", "pack piece count keyframe of an \"in\": 1920x1080 scaled to 960x540, JPEG at 80, base64",
       "encode_rgb_jpeg of a ready 960x540 frame", "<= 2x floor", pack_piece_keyframe, 50},
#ifdef CORVANE_BENCH_FAKE_CLOUD
      {"23", "vision sync pass, 1000 rows, 100 warehouses (settings and coverage lookups, plans, fingerprints)",
       "the same lookups by a bare loop of the REST client, replies parsed", "<= 1.5x floor", vision_sync_rows, 30},
      {"24", "event upload, 200 events with 50 KiB keyframes (keyframe upload, row upsert, outbox removal)",
       "the same requests from a bare loop", "rate >= 0.8x floor (time <= 1.25x)", event_upload_rows, 20},
#endif
      {"25a",
       "live peer session sending 600 access units of the 720p tap at fps 60 to a loopback viewer: first to last frame "
       "received (ms)",
       "a bare thread sending the same datagrams frame by frame at the same pacing from one UDP socket",
       "rate >= 0.95x floor (time <= 1.053x)", [](bool s) { return send_path(s, false); }, 3},
      {"25b", "live peer session sending 600 access units at fps 60: CPU time of the sending thread per frame (ms)",
       "the bare sending thread's CPU time per frame", "<= 3x floor", [](bool s) { return send_path(s, true); }, 3},
#ifdef CORVANE_BENCH_FAKE_CLOUD
      // The live goal: the floor, one frame interval and 30 ms.
      {"28",
       "live view glass to glass (ms): numbered 640x360 H.264 RTSP camera at 10 fps, recorder tap, ingest, ring, "
       "peer session, webrtcbin decode, unpinned",
       "the same viewer decoding the same H.264 camera straight from RTSP in the same run",
       "p50, p95 <= floor + 130 ms", [](bool s) { return glass_to_glass(s, 10); }, 300},
      {"28b",
       "live view glass to glass (ms): numbered 640x360 H.264 RTSP camera at 25 fps, recorder tap, ingest, ring, "
       "peer session, webrtcbin decode, unpinned",
       "the same viewer decoding the same H.264 camera straight from RTSP in the same run", "p50, p95 <= floor + 70 ms",
       [](bool s) { return glass_to_glass(s, 25); }, 300},
      {"28s",
       "live view start (ms): from a viewer's connect to its first picture under 1 s old, the ingest connecting only "
       "then to a recorder tap that has served nobody since it started; numbered H.264 RTSP camera at 10 fps, unpinned",
       "the same start with the ingest connected first and the ring filling before the viewer connects",
       "p50, p95 <= floor + 1500 ms", live_view_start, 12, false, true},
#endif
      {"27", "a log pull's segment of an 8 MiB window (make_log_segment: redaction with the check pass, header, gzip)",
       "gzip_compress of the same bytes", "<= 6x floor", log_segment, 20},
      {"26",
       "a diagnostic event into a full 2000-event journal (enqueue_diag_event: redaction, state and queue rewritten)",
       "write_diag_queue of the same 2000 events", "<= 3x floor", diag_event_journal, 100},
  };
}

// ---- timing and figures ----

json figures(std::vector<double> samples) {
  // Reached when a pair_ratio has no usable pair; samples.back() below needs at least one element.
  if (samples.empty()) return nullptr;
  // Sorts the by-value copy, so the caller's vectors keep their sample order, which main needs to
  // match hub[i] with floor[i] after this has run on both.
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    // Nearest rank, with no interpolation: of 12 samples p50 is ceil(6) - 1 = index 5, the sixth
    // smallest, while p95 (11.4) and p99 (11.88) both round up to index 11, the same sample as
    // max. q must be above 0, or the subtraction wraps.
    const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))) - 1;
    return samples[std::min(k, samples.size() - 1)];
  };
  return json{{"p50", at(0.50)}, {"p95", at(0.95)}, {"p99", at(0.99)}, {"max", samples.back()}, {"n", samples.size()}};
}

// Times one whole call, waits included; used for paths that do not measure themselves through
// hub_value or floor_value.
double time_ms(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Exits with 2 on bad arguments, 1 when a row throws or the output file fails, and 0 otherwise,
// even if a figure misses its target.
int main(int argc, char** argv) {
  bool short_run = false;
  std::string out_path;
  std::vector<std::string> only;
  std::vector<std::string> skip;
  // An option that takes a value matches only if another argument follows, so a trailing "--out"
  // ends in the usage branch.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--short") {
      short_run = true;
    } else if (arg == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (arg == "--models" && i + 1 < argc) {
      g_models_dir = argv[++i];
    } else if (arg == "--row" && i + 1 < argc) {
      only.emplace_back(argv[++i]);
    } else if (arg == "--skip" && i + 1 < argc) {
      skip.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: corvane_bench_inproc [--short] [--out FILE] [--models DIR] [--row ID]... [--skip ID]...\n");
      return 2;
    }
  }

  json rows_out = json::array();
  json notes = json::array();
  try {
    for (const Row& row : rows()) {
      // An empty list means no filter. The skip test comes second, so an id given to both --row
      // and --skip does not run.
      if (!only.empty() && std::find(only.begin(), only.end(), row.id) == only.end()) continue;
      if (std::find(skip.begin(), skip.end(), row.id) != skip.end()) continue;
      // Progress goes to stderr because stdout carries the JSON when there is no --out.
      std::fprintf(stderr, "bench: %s\n", row.path);
      notes.push_back(
          corvane::bench::announce_group("row " + std::string(row.id), std::filesystem::temp_directory_path()));
      // The closures own the row's state, so it lives until the end of this iteration and is
      // released before the next row's setup, except what a setup keeps in a static, as rows 25a
      // and 25b do.
      const Paths paths = row.setup(short_run);
      // A full run warms up with a twentieth of its samples, at least one: 100 gives 5, 12 gives
      // 1. A short run of a fresh_each_sample row has no warm-up at all, so its check must hold
      // before any pass; row 19's would fail there, as it compares counts left by one.
      const int warmup = short_run ? (row.fresh_each_sample ? 0 : 1) : std::max(1, row.samples / 20);
      const int samples = short_run ? (row.fresh_each_sample ? 1 : 3) : row.samples;
      // settle runs after the figure is taken, so its cost is not in the sample.
      const auto hub_sample = [&] {
        const double figure = paths.hub_value ? paths.hub_value() : time_ms(paths.hub);
        if (paths.settle) paths.settle();
        return figure;
      };
      const auto floor_sample = [&] { return paths.floor_value ? paths.floor_value() : time_ms(paths.floor); };
      // A row's own warm_up replaces the loop entirely, prepare included.
      if (paths.warm_up) {
        paths.warm_up();
      } else {
        for (int i = 0; i < warmup; ++i) {
          if (paths.prepare) paths.prepare();
          hub_sample();
          floor_sample();
        }
      }
      // Checks what the warm-up left, so a broken path fails before the long timed loop.
      paths.check();
      std::vector<double> hub;
      std::vector<double> floor;
      for (int i = 0; i < samples; ++i) {
        // Runs once per pair and outside both timings; the floor starts from whatever the hub
        // sample left.
        if (paths.prepare) paths.prepare();
        // The hub goes first: the floor of rows 25a and 25b replays the datagrams the session just
        // sent.
        hub.push_back(hub_sample());
        floor.push_back(floor_sample());
      }
      // Covers the state after the last timed pair.
      paths.check();
      json out{{"id", row.id},
               {"path", row.path},
               {"hub", figures(hub)},
               {"floor", figures(floor)},
               {"floor_name", row.floor_name},
               {"target", row.target}};
      // Merged at the top level after the last sample; a key the report shares with the row would
      // replace the row's value.
      if (paths.report) out.update(paths.report());
      if (row.pairs) {
        // Load that slows both halves of a pair cancels out here. With hub 20, 60, 24 and floor
        // 10, 30, 20 the medians give 24 / 20 = 1.2, but the pair ratios are 2, 2 and 1.2, with a
        // median of 2.
        std::vector<double> ratios;
        for (std::size_t i = 0; i < hub.size(); ++i) {
          // A floor of zero would divide by zero; its pair is dropped, so this n can be below the
          // row's.
          if (floor[i] > 0) ratios.push_back(hub[i] / floor[i]);
        }
        out["pair_ratio"] = figures(ratios);
      }
      rows_out.push_back(std::move(out));
    }
  } catch (const std::exception& e) {
    // One failure ends the whole run, and the figures of rows already finished are not written.
    std::fprintf(stderr, "bench: FAILED: %s\n", e.what());
    return 1;
  }
  if (short_run) notes.push_back("in-process rows: short run, sizes checked, times not judged");

  const json out{{"short", short_run}, {"rows", rows_out}, {"notes", notes}};
  if (out_path.empty()) {
    std::printf("%s\n", out.dump(2).c_str());
  } else {
    // Opened only once every row has passed, so a failed run leaves an earlier file untouched; a
    // successful one overwrites it.
    std::ofstream file(out_path);
    file << out.dump(2) << "\n";
    // A failed open sets the stream's error state and the write then does nothing, so this test
    // also catches a path that cannot be opened.
    if (!file) {
      std::fprintf(stderr, "bench: cannot write %s\n", out_path.c_str());
      return 1;
    }
  }
  return 0;
}
