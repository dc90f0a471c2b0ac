/*
 * Turns a package job into one file on disk: the watermarked MP4 or, for the "evidence" kind, a
 * ZIP around it. build_download_package writes ffmpeg's inputs, runs the transcode, removes the
 * inputs and checks the product before anything is archived. For evidence it then downloads the
 * snapshots, describes everything in a timeline and writes the archive. Snapshot failures never
 * stop a package, they are recorded in the timeline; failures of preparation, transcode or archive
 * end the job with an error text. File work runs on the blocking pool, apart from the clean-up
 * after a cancelled transcode.
 */
#include "core/lumetra/packages/package_builder.hpp"

#include <cerrno>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/instant.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/capture/stderr_tail.hpp"
#include "core/logging/logging.hpp"
#include "core/lumetra/cloud_api/lumetra_hub_api.hpp"
#include "core/lumetra/cloud_api/session_claims.hpp"
#include "core/lumetra/packages/evidence_zip.hpp"
#include "core/lumetra/packages/package_ffmpeg.hpp"
#include "core/lumetra/recorder/recorder_failure.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const logging::Logger kLog{"corvane_core::lumetra"};

constexpr std::size_t kMaxSessionIdBytes = 128;
// A product below this size counts as failed even when ffmpeg reports success.
constexpr std::uintmax_t kMinProductBytes = 1024;
constexpr std::size_t kLoggedTailChars = 400;

// The paths of one job. `list`, `wm` and `brand` are ffmpeg's inputs and go away once it has
// ended; `mp4` is its product, and `zip` is written only for evidence packages.
struct WorkFiles {
  fs::path list;
  fs::path wm;
  fs::path brand;
  fs::path mp4;
  fs::path zip;
};

// The names depend only on the folder and the session id, so a new run for the same session meets
// the files of an earlier one. Id "s1" gives "lm-b3-s1.mp4". The id must have passed
// usable_package_session_id, or it could lead out of `dir`.
WorkFiles work_files(const fs::path& dir, const std::string& session_id) {
  const std::string base = (dir / ("lm-b3-" + session_id)).string();
  return {base + ".list.txt", base + ".wm.txt", base + ".brand.png", base + ".mp4", base + ".zip"};
}

// A fresh file (0600, created exclusively: a leftover of an earlier run is removed first).
Status write_work_file(const fs::path& path, std::string_view bytes) {
  // Nothing to remove is the normal case; any other failure ends here, as O_EXCL below would
  // refuse the existing path anyway.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(errno_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can still report a failed write, so the file counts as written only after it.
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  return ok();
}

// Errors are dropped, and a file that does not exist is no error, so callers may list files that
// were never written.
void remove_quietly(std::initializer_list<const fs::path*> paths) {
  for (const fs::path* path : paths) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

// The last `count` characters of the tail's lines joined with line feeds.
std::string tail_text(const capture::StderrTail& tail) {
  std::string joined;
  for (const std::string& line : tail.lines()) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  std::size_t start = joined.size();
  // Steps back from the end one character at a time; the inner loop skips bytes inside a
  // multi-byte character, so the cut never splits one. A text shorter than the limit is returned
  // whole.
  for (std::size_t chars = 0; start > 0 && chars < kLoggedTailChars; ++chars) {
    do {
      --start;
    } while (start > 0 && !text::is_char_boundary(joined, start));
  }
  return joined.substr(start);
}

// Seconds for ffmpeg's command line with a period as decimal mark: 1.5 becomes "1.500".
std::string three_decimals(double seconds) { return fmt::format("{:.3f}", seconds); }

std::vector<std::string> ffmpeg_args(const PackageJob& job, const WorkFiles& files, const std::string& graph) {
  // `-safe 0` lets the concat list hold absolute paths. `-loop 1` repeats the brand image without
  // end, so `-t` is what bounds the output; `-ss` and `-t` stand after both inputs and therefore
  // apply to the output. The graph has to provide the label `[vout]`. The `?` in `0:a?` keeps
  // recordings without sound from failing, and `-y` replaces a leftover product.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "concat",
          "-safe",
          "0",
          "-i",
          files.list.string(),
          "-loop",
          "1",
          "-i",
          files.brand.string(),
          "-ss",
          three_decimals(job.axis_start),
          "-t",
          three_decimals(job.axis_dur),
          "-filter_complex",
          graph,
          "-map",
          "[vout]",
          "-map",
          "0:a?",
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-crf",
          "23",
          "-c:a",
          "aac",
          "-movflags",
          "+faststart",
          "-y",
          files.mp4.string()};
}

// `exit` holds an error when waiting for ffmpeg failed; a failed start is reported by the outer
// Result of run_ffmpeg instead. A non-zero exit status is a value here, judged by the caller.
struct Transcoded {
  Result<platform::ExitStatus> exit;
  std::shared_ptr<capture::StderrTail> tail;
};

// Runs ffmpeg to its end with its standard error read into a tail. A cancelled wait kills its
// process group and reaps it before the cancellation goes on.
asio::awaitable<Result<Transcoded>> run_ffmpeg(const PackageJob& job, std::vector<std::string> args) {
  platform::Command command;
  command.program = job.ffmpeg_path.string();
  command.args = std::move(args);
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::pipe();
  auto spawned = platform::spawn(command);
  if (!spawned) co_return std::unexpected(spawned.error());
  platform::Child child = std::move(*spawned);
  auto tail = std::make_shared<capture::StderrTail>();

  // A cancelled wait has killed and reaped ffmpeg (await_exit) before the cancellation reaches here.
  std::optional<Result<platform::ExitStatus>> exit;
  try {
    using namespace asio::experimental::awaitable_operators;
    // Both run at the same time: if nobody read standard error until ffmpeg ended, a full pipe
    // would block ffmpeg and the wait would never finish.
    auto ended =
        co_await (capture::run_stderr_tail_reader(child.take_stderr_pipe(), tail) && platform::await_exit(child));
    if (ended) {
      exit.emplace(**ended);
    } else {
      exit.emplace(std::unexpected(std::move(ended.error())));
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation must travel on to the caller; turned into an ordinary error it would let the
    // job continue.
    if (e.code() == asio::error::operation_aborted) throw;
    exit.emplace(fail(e.code().message()));
  }
  co_return Transcoded{std::move(*exit), tail};
}

// Cloud texts that go into an entry name (the shipment number in the video's name, a keyframe id)
// keep it one plain name: separators and control bytes become "_", so no entry leads out of the
// folder the package is unpacked into or out of "snapshots/".
std::string plain_entry_part(std::string_view text) {
  // Bytes are replaced one for one, so "A/1" becomes "A_1" and multi-byte UTF-8 characters stay
  // intact.
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  return out;
}

json time_or_null(const std::optional<WallTime>& time) {
  return time ? json(format_rfc3339(*time, TimeForm::kOffset)) : json(nullptr);
}

// `note` is set exactly when the package lacks snapshots, including when nothing could be signed
// and `missing` is therefore empty.
struct SnapshotResults {
  std::vector<PackageSnapshot> archived;
  std::vector<std::string> missing;
  std::optional<std::string> note;
};

// One signed item's download; a 403 is answered once with a fresh signature for the same id.
asio::awaitable<std::expected<std::string, SnapshotFetchError>> fetch_item(const PackageJob& job,
                                                                           const KeyframeDownloadItem& item) {
  auto fetched = co_await fetch_snapshot_image(job.target, item.download_url);
  if (fetched || fetched.error().status != 403) co_return fetched;
  // Signs the whole window again and picks the same id from the new list. If signing fails or the
  // id is gone, the first 403 remains the answer; a second 403 is not retried.
  auto resigned = co_await sign_keyframe_download(job.target, job.window_id);
  if (!resigned) co_return fetched;
  for (const KeyframeDownloadItem& fresh : *resigned) {
    if (fresh.keyframe_id == item.keyframe_id) co_return co_await fetch_snapshot_image(job.target, fresh.download_url);
  }
  co_return fetched;
}

// Has no error result: each problem ends in `missing` or `note`, and the package is built with
// what could be fetched.
asio::awaitable<SnapshotResults> collect_snapshots(const PackageJob& job) {
  SnapshotResults out;
  auto signed_items = co_await sign_keyframe_download(job.target, job.window_id);
  if (!signed_items) {
    kLog.warn("lumetra: 证据包快照图签发失败（按缺图组包）：{}", signed_items.error().text);
    out.note = fmt::format("事件快照图签发失败（{}），证据包未含快照图。", signed_items.error().text);
    co_return out;
  }
  if (signed_items->empty()) {
    out.note = "该窗云端无可签发的事件快照图（无已完成且已上云的快照行），证据包未含快照图。";
    co_return out;
  }
  std::set<std::string> used;
  for (const KeyframeDownloadItem& item : *signed_items) {
    auto name = snapshot_entry_name(item.object_key);
    // Without a usable entry name there is nothing to archive it under, so the download is
    // skipped.
    if (!name) {
      out.missing.push_back(item.keyframe_id);
      continue;
    }
    // Keys from different folders may end in the same name. After "a/1.jpg", "b/1.jpg" of keyframe
    // k2 becomes "snapshots/k2-1.jpg"; substr(10) drops the leading "snapshots/". A name stays
    // taken even if its download fails.
    if (!used.insert(*name).second) {
      name = fmt::format("snapshots/{}-{}", plain_entry_part(item.keyframe_id), std::string_view(*name).substr(10));
      used.insert(*name);
    }
    auto fetched = co_await fetch_item(job, item);
    if (!fetched) {
      kLog.warn("lumetra: 证据包快照图拉取失败（kf {}，按缺图组包）：{}", item.keyframe_id, fetched.error().text);
      out.missing.push_back(item.keyframe_id);
    } else if (fetched->empty()) {
      out.missing.push_back(item.keyframe_id);
    } else {
      out.archived.push_back({std::move(*name), item.keyframe_id, item.object_key, std::move(*fetched)});
    }
  }
  if (!out.missing.empty()) {
    // Each signed item ends up either archived or missing, so the counts add up: 5 expected, 3
    // archived, 2 missing.
    const std::size_t expected = signed_items->size();
    out.note = out.archived.empty() ? fmt::format("事件快照图共 {} 张全部拉取失败，证据包未含快照图。", expected)
                                    : fmt::format("事件快照图部分缺失：应有 {} 张、已含 {} 张、缺失 {} 张。", expected,
                                                  out.archived.size(), out.missing.size());
  }
  co_return out;
}

// `snapshots.archived` must still hold its image bytes, because their sizes go into the timeline.
std::string timeline_text(const PackageJob& job, const SnapshotResults& snapshots, WallTime generated) {
  const std::string generated_at = format_rfc3339(generated, TimeForm::kOffset);
  json events = json::array();
  if (job.event_id) {
    // A missing or unreadable event time falls back to the start of the range, so the event has an
    // "at" in any case.
    json event = {
        {"event_id", *job.event_id},
        {"at", format_rfc3339(parse_optional_rfc3339(job.event_at).value_or(job.range_start_at), TimeForm::kOffset)}};
    if (job.event_type) event["type"] = *job.event_type;
    events.push_back(std::move(event));
  }
  std::vector<json> segments;
  segment_manifest_items(job.segments, segments);
  std::vector<json> archived;
  snapshot_manifest_items(snapshots.archived, archived);
  // "snapshots_missing" follows the note and not the id list, which is empty when signing itself
  // failed. The same generation time stands at the top level and in the watermark.
  const json timeline = {
      {"events", std::move(events)},
      {"event_id", job.event_id ? json(*job.event_id) : json(nullptr)},
      {"generated_at", generated_at},
      {"hub_id", job.hub_id},
      {"range_end_at", format_rfc3339(job.range_end_at, TimeForm::kOffset)},
      {"range_start_at", format_rfc3339(job.range_start_at, TimeForm::kOffset)},
      {"segments", std::move(segments)},
      {"session_id", job.session_id},
      {"shipment_no", job.shipment_no},
      {"snapshots", std::move(archived)},
      {"snapshots_missing", snapshots.note.has_value()},
      {"snapshots_missing_keyframe_ids", snapshots.missing},
      {"snapshots_note", snapshots.note ? json(*snapshots.note) : json(nullptr)},
      {"watermark",
       {{"brand", package_brand_text()},
        {"generated_at", generated_at},
        {"session_id", job.session_id},
        {"text", job.watermark_text}}},
      {"window_closed_at", time_or_null(job.window_closed_at)},
      {"window_opened_at", time_or_null(job.window_opened_at)},
      {"window_id", job.window_id},
  };
  return codec::json_text(timeline);
}

}  // namespace

PackageBuildOptions default_package_build_options() {
  return {platform::private_temp_dir, watermark_font_candidates(), &system_clock()};
}

// The id becomes part of file names, so separators and control bytes are refused, not replaced:
// two different ids can then never end up with the same files. The limit counts bytes, not
// characters.
bool usable_package_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > kMaxSessionIdBytes || session_id == "." || session_id == "..") {
    return false;
  }
  for (const char c : session_id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Job and options are taken by value so that they live in the coroutine frame; the lambdas below
// refer to them across suspensions.
asio::awaitable<Result<fs::path>> build_download_package(PackageJob job, PackageBuildOptions options) {
  if (!usable_package_session_id(job.session_id)) co_return fail("组包准备失败：会话编号不能用作文件名");
  const Clock& clock = options.clock ? *options.clock : system_clock();

  // Preparation: the three inputs of ffmpeg, written fresh; segment paths absolute so that no
  // list entry reads as a protocol.
  auto prepare = [&]() -> Result<WorkFiles> {
    auto dir = options.work_dir ? options.work_dir() : platform::private_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    WorkFiles files = work_files(*dir, job.session_id);
    std::vector<fs::path> paths;
    for (const SegmentFile& segment : job.segments) {
      std::error_code ec;
      // If no absolute path can be formed, the path is used as it came.
      fs::path absolute = fs::absolute(segment.path, ec);
      if (ec)
        paths.push_back(segment.path);
      else
        paths.push_back(std::move(absolute));
    }
    // Each write runs only if the one before succeeded, so `written` keeps the first error. The
    // clean-up then names all three files, whichever of them exist.
    Status written = write_work_file(files.list, quote_concat_path(paths));
    if (written) written = write_work_file(files.wm, job.watermark_text);
    if (written) written = write_work_file(files.brand, package_brand_image());
    if (!written) {
      remove_quietly({&files.list, &files.wm, &files.brand});
      return std::unexpected(written.error());
    }
    return files;
  };
  auto prepared = co_await runtime::run_blocking(prepare);
  if (!prepared) co_return failf("组包准备失败：{}", prepared.error().text);
  const WorkFiles files = std::move(*prepared);

  const auto font = pick_watermark_font(options.font_candidates);
  const std::string graph = evidence_filter_graph(font, files.wm);
  // Filled inside the try block and read after it. The handler removes the inputs directly because
  // co_await is not allowed in a catch block.
  std::optional<Result<Transcoded>> ran_slot;
  try {
    ran_slot.emplace(co_await run_ffmpeg(job, ffmpeg_args(job, files, graph)));
  } catch (...) {
    // Cancelled (ffmpeg is gone by now): the inputs go here, the session removes the product.
    remove_quietly({&files.list, &files.wm, &files.brand});
    throw;
  }
  auto ran = std::move(*ran_slot);

  // The inputs are removed however ffmpeg ended. A product that is missing or cannot be examined
  // counts as size 0 and fails the size check below.
  auto after_run = [&files]() -> std::uintmax_t {
    remove_quietly({&files.list, &files.wm, &files.brand});
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(files.mp4, ec);
    return ec ? 0 : size;
  };
  const std::uintmax_t size = co_await runtime::run_blocking(after_run);
  auto drop_mp4 = [&files] { remove_quietly({&files.mp4}); };

  // Covers both a failed start and a failed wait; only past this point is there an exit status to
  // read.
  if (!ran || !ran->exit) {
    co_await runtime::run_blocking(drop_mp4);
    co_return failf("组包转码启动失败：{}", ran ? ran->exit.error().text : ran.error().text);
  }
  const platform::ExitStatus status = *ran->exit;
  if (!status.success()) {
    kLog.warn("lumetra: 组包转码失败（{}）：{}", exit_status_text(status), tail_text(*ran->tail));
    co_await runtime::run_blocking(drop_mp4);
    co_return fail("组包失败：录像转码（含水印烧录）没有成功，已取消发送，请稍后重试。");
  }
  // ffmpeg can exit with success and still write next to nothing, for example when the cut lies
  // beyond the recordings. 1023 bytes are refused, 1024 pass.
  if (size < kMinProductBytes) {
    kLog.warn("lumetra: 组包转码产物异常：size={} axis_start={:.3f} axis_dur={:.3f} files={} stderr尾：{}", size,
              job.axis_start, job.axis_dur, job.segments.size(),
              capture::redact_url_credentials(tail_text(*ran->tail)));
    co_await runtime::run_blocking(drop_mp4);
    co_return fail("组包失败：转码产物异常，已取消发送，请稍后重试。");
  }
  // For the other kinds the video itself is the package, and it stays on disk for the caller.
  if (job.download_kind != "evidence") co_return files.mp4;

  SnapshotResults snapshots = co_await collect_snapshots(job);
  // Has to come before the loop below, which moves the image bytes out of `snapshots`.
  std::string timeline = timeline_text(job, snapshots, clock.wall_now());
  std::vector<ArchiveEntry> entries;
  entries.push_back(ArchiveEntry::file(plain_entry_part(job.video_name), files.mp4));
  for (PackageSnapshot& snapshot : snapshots.archived) {
    entries.push_back(ArchiveEntry::bytes(snapshot.entry_name, std::move(snapshot.data)));
  }
  entries.push_back(ArchiveEntry::bytes("timeline.json", std::move(timeline)));
  // The video is copied into the archive, so the MP4 is removed after the write, whether that
  // succeeded or not. `entries` refers to it by path, so it must not go earlier.
  auto write = [&] {
    Status written = write_evidence_zip(entries, files.zip);
    remove_quietly({&files.mp4});
    return written;
  };
  auto written = co_await runtime::run_blocking(write);
  if (!written) co_return std::unexpected(written.error());
  co_return files.zip;
}

}  // namespace corvane::lumetra
