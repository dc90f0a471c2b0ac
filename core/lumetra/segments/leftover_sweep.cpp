#include "core/lumetra/segments/leftover_sweep.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/logging/logging.hpp"
#include "core/lumetra/cameras/camera_list.hpp"
#include "core/platform/capture_registry.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::lumetra {

namespace fs = std::filesystem;

namespace {

const logging::Logger kLog{"corvane_core::lumetra"};

bool is_segment_name(const std::string& name) { return name.starts_with("seg-") && name.ends_with(".mp4"); }

std::vector<fs::path> folders_to_sweep(const config::LumetraSection& section) {
  std::vector<fs::path> folders;
  const fs::path data_dir = lumetra_data_dir(section);
  // Without a data folder there is nothing of ours to sweep (and no relative path may stand in).
  if (data_dir.empty()) return folders;
  folders.push_back(data_dir);
  if (!section.cameras.empty()) {
    for (const auto& camera : effective_camera_list(section)) folders.push_back(data_dir / camera_folder_name(camera));
  }
  return folders;
}

std::size_t sweep_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t deleted = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_segment_name(path.filename().string())) continue;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    if (static_cast<std::uintmax_t>(st.st_size) > kLeftoverStubMaxBytes) continue;
    // Asked per stub, right before the deletion, so a segment another child opened a moment ago counts.
    if (platform::files_open_in_capture_processes().contains(platform::FileId{st.st_dev, st.st_ino})) continue;
    // unlink removes a name, never what a link points to, and fails on a folder.
    if (::unlink(path.c_str()) == 0) ++deleted;
  }
  // An error while reading entries ends the folder (the loop stops at the end iterator).
  return deleted;
}

}  // namespace

boost::asio::awaitable<std::size_t> sweep_stop_leftovers(config::LumetraSection section) {
  const std::size_t deleted = co_await runtime::run_blocking([&section] {
    std::size_t count = 0;
    for (const fs::path& folder : folders_to_sweep(section)) count += sweep_folder(folder);
    return count;
  });
  kLog.info("lumetra: 停机收尾删除 {} 个在写残段", deleted);
  co_return deleted;
}

}  // namespace corvane::lumetra
