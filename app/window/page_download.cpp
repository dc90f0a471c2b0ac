#include "app/window/page_download.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/base/atomic_file.hpp"
#include "core/base/text.hpp"
#include "core/logging/logging.hpp"

namespace corvane::app {
namespace {

const logging::Logger kLog{"quillory_corvane::window"};
constexpr std::size_t kMaxDownloadNameBytes = 200;
constexpr int kMaxClashes = 999;

bool replaced(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  const std::size_t slash = suggested.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string name;
  name.reserve(last.size());
  for (const char c : last) name.push_back(replaced(static_cast<unsigned char>(c)) ? '_' : c);
  const std::size_t first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  name = std::string(text::first_bytes(name, kMaxDownloadNameBytes));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return name.empty() ? std::string("download") : name;
}

Result<std::filesystem::path> create_download_file(const std::filesystem::path& folder, std::string_view name) {
  const std::string whole(name);
  const std::size_t dot = whole.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? whole.substr(0, dot) : whole;
  const std::string ext = has_ext ? whole.substr(dot) : std::string();
  for (int n = 0; n <= kMaxClashes; ++n) {
    std::filesystem::path path = folder / (n == 0 ? whole : fmt::format("{} ({}){}", stem, n, ext));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return failf("无法创建 {}: {}", path.string(), errno_text(errno));
  }
  return failf("{} 里同名文件太多: {}", folder.string(), whole);
}

std::string page_download_path(std::string_view suggested, const std::vector<std::filesystem::path>& folders) {
  const std::string name = download_file_name(suggested);
  for (const auto& folder : folders) {
    Result<std::filesystem::path> file = create_download_file(folder, name);
    if (file) return file->string();
    kLog.warn("保存下载文件失败: {}", file.error().text);
  }
  return std::string();
}

}  // namespace corvane::app
