#pragma once
// A sysfs tree in a test's folder holding the video4linux entries platform::read_v4l2_node_facts
// reads, laid out as the kernel lays them out: class/video4linux/<node> links to the node's folder
// below devices/, whose `device` link leads to the interface (USB) or device it belongs to.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::testing {

class FakeV4l2Sysfs {
 public:
  explicit FakeV4l2Sysfs(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }

  // A node of a USB camera. `usb_path` is the USB device's folder below devices/ (its last part
  // is the device name, such as "1-1.2"); the node hangs below its first interface ("<name>:1.0").
  // Texts are written as given (sysfs ends them with a line break).
  void add_usb_node(const std::string& node, const std::string& usb_path, unsigned index, const std::string& vendor_id,
                    const std::string& product_id, const std::optional<std::string>& serial);
  // A node whose device is not on USB, at `device_path` below devices/.
  void add_device_node(const std::string& node, const std::string& device_path, unsigned index);
  // A node without a device (devices/virtual/video4linux/<node>), as v4l2loopback makes them.
  void add_virtual_node(const std::string& node, unsigned index);

 private:
  void add_node(const std::filesystem::path& device_dir, const std::string& node, unsigned index, bool device_link);
  std::filesystem::path root_;
};

}  // namespace corvane::testing
