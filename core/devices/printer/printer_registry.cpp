#include "core/devices/printer/printer_registry.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/unique_fd.hpp"
#include "core/platform/private_temp_dir.hpp"

namespace corvane::devices {

std::optional<PrinterIdParts> split_printer_device_id(std::string_view device_id, bool allow_cups) {
  struct Form {
    std::string_view prefix;
    std::string_view connection;
    bool cups;
  };
  static constexpr Form kForms[] = {
      {"usb:", "usb", false}, {"net:", "network", false}, {"spooler:", "spooler", false}, {"cups:", "cups", true}};
  for (const Form& form : kForms) {
    if (form.cups && !allow_cups) continue;
    if (device_id.starts_with(form.prefix)) {
      return PrinterIdParts{std::string(form.connection), std::string(device_id.substr(form.prefix.size()))};
    }
  }
  return std::nullopt;
}

const config::PrinterEntry* find_printer(const std::vector<config::PrinterEntry>& printers,
                                         std::string_view device_id) {
  for (const auto& entry : printers) {
    if (entry.device_id == device_id) return &entry;
  }
  return nullptr;
}

config::PrinterEntry* find_printer(std::vector<config::PrinterEntry>& printers, std::string_view device_id) {
  for (auto& entry : printers) {
    if (entry.device_id == device_id) return &entry;
  }
  return nullptr;
}

void upsert_printer(std::vector<config::PrinterEntry>& printers, config::PrinterEntry entry) {
  if (config::PrinterEntry* existing = find_printer(printers, entry.device_id)) {
    *existing = std::move(entry);
  } else {
    printers.push_back(std::move(entry));
  }
  // The first flagged entry keeps a flag; every other entry loses it.
  auto keep_first = [&printers](bool config::PrinterEntry::* flag) {
    const config::PrinterEntry* first = nullptr;
    for (const auto& p : printers) {
      if (p.*flag) {
        first = &p;
        break;
      }
    }
    if (first == nullptr) return;
    const std::string keeper = first->device_id;
    for (auto& p : printers) {
      if (p.device_id != keeper) p.*flag = false;
    }
  };
  keep_first(&config::PrinterEntry::is_default);
  keep_first(&config::PrinterEntry::is_default_document);
}

Result<std::filesystem::path> private_print_dir() {
  // process-wide: one private temporary folder per process, removed with it
  static platform::ProcessTempFolder folder("quillory-hub-print-");
  return folder.get();
}

Result<std::filesystem::path> write_private_print_file(std::string_view file_name, std::string_view bytes) {
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..") {
    return fail("invalid file name");
  }
  auto dir = private_print_dir();
  if (!dir) return dir;
  std::filesystem::path path = *dir / std::string(file_name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string text = std::strerror(errno);
      fd = UniqueFd();
      ::unlink(path.c_str());
      return fail(text);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) {
    const std::string text = std::strerror(errno);
    ::unlink(path.c_str());
    return fail(text);
  }
  return path;
}

}  // namespace corvane::devices
