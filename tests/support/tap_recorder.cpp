#include "tests/support/tap_recorder.hpp"

#include <chrono>
#include <system_error>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/capture/ffmpeg_exec.hpp"
#include "core/capture/recorder_args.hpp"
#include "core/config/lumetra_section.hpp"
#include "core/runtime/task_runtime.hpp"

namespace corvane::testing {

bool loopback_tcp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

Result<std::unique_ptr<TapRecorder>> TapRecorder::start(std::string_view id_prefix) {
  std::optional<std::filesystem::path> ffmpeg;
  {
    runtime::TaskRuntime tasks(1, "tap-recorder");
    ffmpeg = tasks.block_on(capture::validate_ffmpeg_binary());
  }
  if (!ffmpeg) return fail("no working ffmpeg");
  config::LumetraSection camera;
  camera.source_type = "lavfi";
  camera.live_enabled = true;
  camera.segment_seconds = 60;
  for (int n = 0; n < 1000 && !camera.camera_id; ++n) {
    const std::string id = std::string(id_prefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
    if (loopback_tcp_port_free(capture::live_ingest_tap_helper(id))) camera.camera_id = id;
  }
  if (!camera.camera_id) return fail("no camera id with a free tap port");
  std::string folder = (std::filesystem::temp_directory_path() / "corvane-tap-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return fail("no temporary folder");
  std::unique_ptr<TapRecorder> recorder(new TapRecorder());
  recorder->folder_ = folder;
  recorder->camera_id_ = *camera.camera_id;
  recorder->port_ = capture::live_ingest_tap_helper(recorder->camera_id_);
  capture::CaptureInputConfig capture;
  capture.width = 1280;
  capture.height = 720;
  capture.fps = 30;
  auto args = capture::build_recorder_ffmpeg_args(camera, folder, capture);
  if (!args) return std::unexpected(args.error());
  platform::Command record;
  record.program = ffmpeg->string();
  record.args = std::move(*args);
  record.std_in = platform::Input::null();
  record.std_out = platform::Output::discard();
  record.std_err = platform::Output::discard();
  auto child = platform::spawn(record);
  if (!child) return fail("the recorder did not start: " + child.error().text);
  recorder->child_ = std::move(*child);
  return recorder;
}

TapRecorder::~TapRecorder() {
  (void)child_.kill_tree();
  (void)child_.wait_for(std::chrono::seconds(30));
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace corvane::testing
