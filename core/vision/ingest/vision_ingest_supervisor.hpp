#pragma once
// The ingest supervisor: one task per vision camera that keeps one ffmpeg ring writer recording the
// camera into its ring folder. It checks the source record, makes the folder, re-reads an ONVIF
// camera's streams before every start, finds a working ffmpeg, settles the segment an earlier
// writer left without its index (lumetra::settle_unfinished_tails: at the first start and after a
// writer died by a signal), starts the writer, watches it, restarts it with the restart back-off
// after failures (a USB camera's live split change restarts it at once, uncounted), trims the ring
// to its retention window and publishes an IngestStatus. Every start first lets the second the
// ring's newest segment is named after pass (lumetra::wait_before_segment_writer).
// ONVIF cameras get a clock check task beside it.
//
// Stopping: set the stop flag; it is read at every watch tick of a running writer and within a
// slice in the other waits (IngestTiming). The writer then gets SIGINT, time to close its open segment (the
// timing's stop_grace) and only then SIGKILL, and the status ends as `Stopped`. Cancelling the task
// instead drops the writer the same gentle way, without waiting for it (a detached reaper ends it),
// and leaves the status as it was.
//
// Threading: the task, the writer's stderr reader and the clock task run on the caller's runtime.
// The status is written under its write lock, one short update at a time; the ring state's locks
// are taken only for a look-up, never across a wait.
#include <atomic>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/vision/ingest/vision_ingest.hpp"
#include "core/vision/ingest/vision_ingest_timing.hpp"

namespace corvane::vision {

inline constexpr std::string_view kIngestRunningText = "正在拉流入环";
inline constexpr std::string_view kIngestStoppedText = "已停止";
inline constexpr std::string_view kIngestNoUvcDeviceText =
    "无设备：没有发现可用的 USB 摄像头，请插好摄像头，将自动恢复";
inline constexpr std::string_view kIngestNoFfmpegText =
    "录像组件异常（ffmpeg 不可用），无法拉流；已自动记录，请发送诊断报告或联系支持，Hub 会持续自动重试";
inline constexpr std::string_view kIngestExitUnknownText = "拉流进程状态未知，将自动重启";

// The supervisor of one camera; completes when it ends (stop flag seen, or a start-up refusal,
// which leaves the status `Failed`). `clock` stamps segment ages and measures how long a writer ran.
boost::asio::awaitable<void> run_ingest_supervisor(capture::VisionSourceEntry source, RingSettings settings,
                                                   std::shared_ptr<VisionRingState> state,
                                                   std::shared_ptr<runtime::RwValue<IngestStatus>> status,
                                                   std::shared_ptr<std::atomic<bool>> stop, IngestTiming timing = {},
                                                   std::shared_ptr<const Clock> clock = system_clock_ptr());

}  // namespace corvane::vision
