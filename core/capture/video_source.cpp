/*
 * Lists cameras and their frame modes, with a time-limited cache in front of each. Devices come
 * from the output of an ffmpeg child, are parsed into nodes and then filtered and given identities
 * from sysfs on the blocking pool; modes come from a query on the same pool that is waited for up
 * to a limit. Look-up, listing and storing are separate steps, so callers who meet a stale cache
 * together each start a listing of their own. Failures end in empty lists, and the warnings about
 * them are written at most once per process.
 */
#include "core/capture/video_source.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/core.h>

#include "core/base/text.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/notify.hpp"

namespace corvane::capture {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::video_source"};

// The texts name the limits the hub runs with, whatever a test injects.
constexpr int kDeviceListingLimitText = 8;
constexpr int kModeQueryLimitText = 5;

// A listing's child is waited for in slices, so that a caller who abandons the listing (asio
// cancellation) gets it back within one slice, its ffmpeg killed.
constexpr std::chrono::milliseconds kWaitSlice{250};

constexpr std::size_t kTailChars = 300;

// Compared with the whole line, so a header in any other wording leaves the list closed.
constexpr std::string_view kV4l2SourcesHeader = "Auto-detected sources for video4linux2,v4l2:";

// process-wide: each warning once per process; the log is the process's
std::atomic<bool> g_listing_failed_warned{false};
std::atomic<bool> g_listing_timeout_warned{false};
std::atomic<bool> g_empty_listing_warned{false};
std::atomic<bool> g_mode_timeout_warned{false};

// A node path as ffmpeg prints it: below /dev, one word.
bool plausible_node(std::string_view node) {
  // Five characters are "/dev/" alone, which names no node.
  if (!node.starts_with("/dev/") || node.size() == 5) return false;
  return std::none_of(node.begin(), node.end(), [](char c) { return c == ' ' || c == '\t' || c == '\0'; });
}

// The media types after the card name: none printed (older ffmpeg) counts as video.
bool lists_video(std::string_view media) {
  media = text::trim_white(media);
  if (media.empty()) return true;
  if (!media.starts_with('(') || !media.ends_with(')')) return false;
  // At least "()" is left here, so the length cannot wrap. "(audio, video)" is split at the comma
  // and each part trimmed, which finds "video"; "()" has no part and counts as no video.
  media = media.substr(1, media.size() - 2);
  while (!media.empty()) {
    const auto comma = media.find(',');
    if (text::trim_white(media.substr(0, comma)) == "video") return true;
    if (comma == std::string_view::npos) break;
    media.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<CaptureDevice> parse_source_line(std::string_view line) {
  if (line.size() < 3 || (line[0] != '*' && line[0] != ' ') || line[1] != ' ') return std::nullopt;
  std::string_view rest = line.substr(2);
  const auto open = rest.find(" [");
  // The last "]" closes the card name, so the name may hold brackets itself. In "/dev/video0 [Cam
  // [HD]] (video)" open is 11, the label starts at 13 and reads "Cam [HD]".
  const auto close = rest.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  const std::string_view node = rest.substr(0, open);
  if (!plausible_node(node)) return std::nullopt;
  if (!lists_video(rest.substr(close + 1))) return std::nullopt;
  return new_capture_device(std::string(node), std::string(rest.substr(open + 2, close - open - 2)));
}

std::uint32_t rounded_rate(double rate) {
  const double r = std::round(rate);  // halves away from zero
  // Written as a negation so that NaN gives 0 too. The clamp below is needed because converting a
  // double outside the target's range is undefined.
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The highest frame rate of a size's intervals; 0 when none is usable.
std::uint32_t highest_rate(const std::vector<platform::V4l2Fraction>& intervals) {
  // An interval is the time per frame, so the rate is its inverse: 1/30 gives 30, and 1001/30000
  // gives 29.97, which is rounded to 30 after the highest has been picked.
  double best = 0;
  for (const auto& interval : intervals) {
    if (interval.numerator == 0) continue;
    best = std::max(best, static_cast<double>(interval.denominator) / static_cast<double>(interval.numerator));
  }
  return rounded_rate(best);
}

std::string joined_output(std::string out, const std::string& err) {
  if (err.empty()) return out;
  // Keeps the last line of out from running into the first one of err.
  if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
  return out + err;
}

}  // namespace

// --- records and texts ---------------------------------------------------------------------------

std::string camera_capability(std::string_view name) {
  // A substring test on the lowered name: "USB Depth Cam" is "depth", and a name without any of
  // the words is "standard".
  const std::string lower = text::ascii_lower(name);
  for (const char* word : {"realsense", "orbbec", "kinect", "astra", "femto", "gemini", "depth"}) {
    if (lower.find(word) != std::string::npos) return "depth";
  }
  return "standard";
}

CaptureDevice new_capture_device(std::string id, std::string label) {
  CaptureDevice device;
  device.id = std::move(id);
  // Read from label before the next line moves it away; the other way round the name would be
  // gone.
  device.capability = camera_capability(label);
  device.label = std::move(label);
  device.kind = "uvc";
  return device;
}

std::string output_tail(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  std::size_t start = valid.size();
  // Walks back from the end and counts the bytes that start a character; continuation bytes
  // (10xxxxxx) are passed over uncounted. The cut thus falls on a character's first byte: of 400
  // three-byte characters the last 300 stay, 900 bytes.
  for (std::size_t chars = 0; start > 0 && chars < kTailChars;) {
    --start;
    if ((static_cast<unsigned char>(valid[start]) & 0xC0) != 0x80) ++chars;
  }
  std::string tail = valid.substr(start);
  std::replace(tail.begin(), tail.end(), '\r', ' ');
  std::replace(tail.begin(), tail.end(), '\n', ' ');
  const std::string_view trimmed = text::trim_white(tail);
  return trimmed.empty() ? std::string("<empty>") : std::string(trimmed);
}

// --- one-time warnings -------------------------------------------------------------------------------
// Each flag is set before the log level is looked at: a warning the filter drops is not written later.

void warn_device_listing_failed_once(std::string_view detail) {
  // exchange returns the old value in the same step, so of several threads that arrive together
  // one writes the warning.
  if (g_listing_failed_warned.exchange(true)) return;
  kLog.warn("video_source: list_devices 进程起不来（{}，回空表，后续同类不再重复打此日志）", detail);
}

void warn_device_listing_timeout_once() {
  if (g_listing_timeout_warned.exchange(true)) return;
  kLog.warn("video_source: list_devices 超过 {}s 未返回，已放弃本轮枚举（回空表，后续超时不再重复打此日志）",
            kDeviceListingLimitText);
}

void warn_empty_device_list_once(std::string_view format, std::string_view raw_text) {
  if (g_empty_listing_warned.exchange(true)) return;
  kLog.warn("video_source: {} 设备枚举无产出（解析 0 台，后续同类不再重复打此日志），原始输出尾部: {}", format,
            output_tail(raw_text));
}

void warn_mode_listing_timeout_once() {
  if (g_mode_timeout_warned.exchange(true)) return;
  kLog.warn("video_source: list_video_modes 超过 {}s 未返回，已放弃本轮枚举（回空表，后续超时不再重复打此日志）",
            kModeQueryLimitText);
}

void reset_video_source_warnings_for_tests() {
  // Each new once-only flag belongs in this list, or its state carries over from one test to the
  // next.
  for (auto* flag :
       {&g_listing_failed_warned, &g_listing_timeout_warned, &g_empty_listing_warned, &g_mode_timeout_warned}) {
    flag->store(false);
  }
}

// --- devices ---------------------------------------------------------------------------------------

std::vector<CaptureDevice> parse_v4l2_source_list(std::string_view listing) {
  std::vector<CaptureDevice> devices;
  bool in_list = false;
  for (const auto line : text::lines(listing)) {
    if (line.starts_with("Auto-detected sources for ")) {
      in_list = line == kV4l2SourcesHeader;  // another format's list ends ours
      continue;
    }
    if (!in_list) continue;
    // A line that does not parse is skipped and does not end the list.
    if (auto device = parse_source_line(line)) devices.push_back(std::move(*device));
  }
  return devices;
}

CaptureIdentity v4l2_identity(const platform::V4l2NodeFacts& facts) {
  if (!facts.device_path) return {};
  CaptureIdentity identity;
  identity.port_path = text::ascii_lower(text::to_valid_utf8(*facts.device_path));
  // Vendor, product and serial do not depend on the port, so a USB camera with a serial keeps its
  // id when it is plugged in elsewhere; without one, device_name takes its place. Vendor "1A2B",
  // product "3C4D" and serial "X9" give "v4l-usb:vid_1a2b&pid_3c4d#X9": the serial keeps its case.
  if (facts.usb) {
    const auto& usb = *facts.usb;
    identity.stable_id = fmt::format("v4l-usb:vid_{}&pid_{}#{}", text::ascii_lower(text::to_valid_utf8(usb.vendor_id)),
                                     text::ascii_lower(text::to_valid_utf8(usb.product_id)),
                                     text::to_valid_utf8(usb.serial.empty() ? usb.device_name : usb.serial));
  } else {
    identity.stable_id = "v4l-dev:" + *identity.port_path;
  }
  return identity;
}

std::vector<CaptureDevice> apply_sysfs_identities(std::vector<CaptureDevice> devices, const fs::path& sysfs_root) {
  std::vector<CaptureDevice> out;
  out.reserve(devices.size());
  for (auto& device : devices) {
    const auto facts = platform::read_v4l2_node_facts(sysfs_root, fs::path(device.id).filename().string());
    // One camera can register several video nodes, numbered by index; the first stands for the
    // camera and the others are dropped. A node whose index is not known stays in the list.
    if (facts.index && *facts.index != 0) continue;
    auto identity = v4l2_identity(facts);
    device.port_path = std::move(identity.port_path);
    device.stable_id = std::move(identity.stable_id);
    out.push_back(std::move(device));
  }
  return out;
}

// Both parameters are taken by value, so they live in the coroutine's frame across its
// suspensions.
asio::awaitable<std::vector<CaptureDevice>> list_devices(std::string format, DeviceListingOptions options) {
  const auto ffmpeg = co_await validate_ffmpeg_binary();
  if (!ffmpeg) {
    warn_device_listing_failed_once(kNoUsableFfmpegDetail);
    co_return std::vector<CaptureDevice>{};
  }

  platform::Command command;
  command.program = ffmpeg->string();
  command.args = {"-hide_banner", "-sources", format};
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::capture();
  command.std_err = platform::Output::capture();
  auto spawned = platform::spawn(command);
  if (!spawned) {
    warn_device_listing_failed_once("spawn/等待失败: " + spawned.error().text);
    co_return std::vector<CaptureDevice>{};
  }
  // Held here: however this coroutine ends (time-out, cancellation, its frame destroyed), the
  // Child's destruction kills ffmpeg's process group and reaps it.
  platform::Child child = std::move(*spawned);
  // The limit starts after the spawn; the time spent on finding ffmpeg does not count.
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  for (;;) {
    // Rounded up, so that a rest below one millisecond still gets a wait of 1 ms instead of
    // counting as a time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      warn_device_listing_timeout_once();
      co_return std::vector<CaptureDevice>{};
    }
    auto waited = co_await child.async_wait_for(std::min(left, kWaitSlice));
    if (!waited) {
      warn_device_listing_failed_once("spawn/等待失败: " + waited.error().text);
      co_return std::vector<CaptureDevice>{};
    }
    if (*waited) break;  // exited; the exit code says nothing about the listing
  }

  // Taken after the child has exited, so the listing is complete. The devices are parsed from
  // standard output alone; standard error serves the warning about an empty list.
  const std::string out = text::to_valid_utf8(child.take_stdout());
  const std::string err = text::to_valid_utf8(child.take_stderr());
  // sysfs is read through blocking file calls, which would hold up the executor's thread. mutable
  // lets the parsed list be moved out of the closure.
  auto identify = [listed = parse_v4l2_source_list(out), root = options.sysfs_root]() mutable {
    return apply_sysfs_identities(std::move(listed), root);
  };
  auto devices = co_await runtime::run_blocking(std::move(identify));
  if (devices.empty()) warn_empty_device_list_once(format, joined_output(out, err));
  co_return devices;
}

// cache and clock are references held across the listing, so the caller must keep both alive until
// the task is done.
asio::awaitable<std::vector<CaptureDevice>> list_capture_devices(CaptureDeviceCache& cache, const Clock& clock,
                                                                 DeviceListingOptions options) {
  const MonoTime now = clock.mono_now();
  auto fresh = cache.slot.with([&](const auto& slot) -> std::optional<std::vector<CaptureDevice>> {
    if (slot && now - slot->stored_at < kCaptureDeviceCacheTtl) return slot->items;
    return std::nullopt;
  });
  if (fresh) co_return std::move(*fresh);

  auto listed = co_await list_devices(kV4l2Format, std::move(options));
  // Read again because the listing may have taken seconds; the entry's age counts from its result.
  const MonoTime stored_at = clock.mono_now();
  co_return cache.slot.with([&](auto& slot) -> std::vector<CaptureDevice> {
    // An empty list is stored only while the slot holds nothing. list_devices also returns one
    // after a time-out or a failed start, so a passing failure does not wipe a good list.
    if (!listed.empty() || !slot) {
      slot = CachedList<CaptureDevice>{listed, stored_at};
      return std::move(listed);
    }
    // Nothing found at all: the last list is served on, as if it had just been confirmed.
    slot->stored_at = stored_at;
    return slot->items;
  });
}

asio::awaitable<std::optional<std::vector<CaptureDevice>>> probe_capture_devices_for_selfcheck(
    bool enumerate, DeviceListingOptions options) {
  // None means that nobody looked; an empty list means that the listing ran and brought nothing.
  // The cache is neither read nor filled here.
  if (!enumerate) co_return std::nullopt;
  co_return co_await list_devices(kV4l2Format, std::move(options));
}

// --- modes -------------------------------------------------------------------------------------------

std::string ffmpeg_pixel_format_name(std::uint32_t fourcc) {
  using platform::make_fourcc;
  switch (fourcc) {
    case make_fourcc('Y', 'U', 'Y', 'V'): return "yuyv422";
    case make_fourcc('M', 'J', 'P', 'G'): return "mjpeg";
    case make_fourcc('H', '2', '6', '4'): return "h264";
    case make_fourcc('N', 'V', '1', '2'): return "nv12";
    case make_fourcc('Y', 'U', '1', '2'): return "yuv420p";
    case make_fourcc('U', 'Y', 'V', 'Y'): return "uyvy422";
    default: break;
  }
  // Trailing blanks only pad a code to four characters: "Y16 " ends up as "y16". A blank or
  // control character left inside makes the code unprintable.
  std::string text = platform::fourcc_text(fourcc);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  const bool printable =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
  // A code that is no text (a driver's private number) is shown as the number.
  if (!printable) return fmt::format("0x{:08x}", fourcc);
  return text::ascii_lower(text);
}

std::vector<CaptureMode> build_mode_list(const std::vector<platform::V4l2Format>& formats) {
  std::vector<CaptureMode> modes;
  for (const auto& format : formats) {
    const std::string name = ffmpeg_pixel_format_name(format.fourcc);
    for (const auto& size : format.sizes) {
      // A range of sizes is no fixed mode.
      if (size.kind != platform::V4l2FrameSize::Kind::discrete || size.width == 0 || size.height == 0) continue;
      const std::uint32_t rate = highest_rate(size.intervals);
      // One entry per size, across all formats. YUYV at 1280x720 with 10 fps followed by MJPG at
      // the same size with 30 gives a single mode named "yuyv422" with fps_max 30, so the rate may
      // belong to a later format than the name.
      auto same = std::find_if(modes.begin(), modes.end(),
                               [&](const CaptureMode& m) { return m.width == size.width && m.height == size.height; });
      if (same != modes.end()) {
        same->fps_max = std::max(same->fps_max, rate);  // the first format seen for a size stays
      } else {
        modes.push_back(CaptureMode{size.width, size.height, rate, name});
      }
    }
  }
  std::stable_sort(modes.begin(), modes.end(), [](const CaptureMode& a, const CaptureMode& b) {
    // Widened to 64 bits before multiplying, since a product of two 32-bit sizes can overflow.
    // 640x480 (307200) sorts before 1280x720 (921600); modes equal in area and rate keep the order
    // in which they were found.
    const auto area_a = std::uint64_t{a.width} * a.height;
    const auto area_b = std::uint64_t{b.width} * b.height;
    if (area_a != area_b) return area_a < area_b;
    return a.fps_max < b.fps_max;
  });
  return modes;
}

asio::awaitable<std::vector<CaptureMode>> list_video_modes(std::string name, ModeQueryOptions options) {
  std::string node(text::trim_white(name));
  if (node.empty()) co_return std::vector<CaptureMode>{};
  ModeQuery query = options.query
                        ? std::move(options.query)
                        : ModeQuery([](const std::string& path) { return platform::query_capture_formats(path); });

  // Shared with the pool job, which may outlive this wait: an abandoned query ends on its thread
  // and its result is dropped with this state.
  struct Pending {
    std::mutex mutex;
    std::optional<std::vector<platform::V4l2Format>> formats;
    runtime::Notify done;
  };
  auto pending = std::make_shared<Pending>();
  auto job = [pending, query = std::move(query), node] {
    std::vector<platform::V4l2Format> formats;
    // The exception is caught here so that the job still reaches notify_one; otherwise the waiter
    // would sit out its whole limit and report a time-out.
    try {
      if (auto listed = query(node)) formats = std::move(*listed);
    } catch (const std::exception&) {
      // A failed query lists nothing.
    }
    {
      std::lock_guard lock(pending->mutex);
      pending->formats = std::move(formats);
    }
    // Comes after the result is stored, which is why the waiter may dereference formats without a
    // check.
    pending->done.notify_one();
  };
  asio::post(runtime::blocking_pool(), std::move(job));

  // Giving up does not stop the query: it keeps its pool thread until it returns.
  if (!co_await pending->done.wait_for(options.limit)) {
    warn_mode_listing_timeout_once();
    co_return std::vector<CaptureMode>{};
  }
  // No suspension follows, so the mutex is not held across one.
  std::lock_guard lock(pending->mutex);
  co_return build_mode_list(*pending->formats);
}

asio::awaitable<std::vector<CaptureMode>> list_capture_modes(CaptureModeCache& cache, const Clock& clock,
                                                             std::string name, ModeQueryOptions options) {
  const MonoTime now = clock.mono_now();
  auto fresh = cache.entries.with([&](const auto& entries) -> std::optional<std::vector<CaptureMode>> {
    // The key is the name as given, while list_video_modes trims it, so the same node with blanks
    // around it gets an entry of its own.
    const auto it = entries.find(name);
    if (it != entries.end() && now - it->second.stored_at < kCaptureModeCacheTtl) return it->second.items;
    return std::nullopt;
  });
  if (fresh) co_return std::move(*fresh);

  auto modes = co_await list_video_modes(name, std::move(options));
  const MonoTime stored_at = clock.mono_now();
  // Unlike the device cache, an empty list replaces the old one here, so after a time-out callers
  // get no modes until the entry expires.
  cache.entries.with([&](auto& entries) { entries[name] = CachedList<CaptureMode>{modes, stored_at}; });
  co_return modes;
}

}  // namespace corvane::capture
