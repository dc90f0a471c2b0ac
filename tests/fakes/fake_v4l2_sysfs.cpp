#include "tests/fakes/fake_v4l2_sysfs.hpp"

#include <fstream>
#include <stdexcept>

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {

void write_attribute(const fs::path& path, const std::string& value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << value << '\n';
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

FakeV4l2Sysfs::FakeV4l2Sysfs(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "class" / "video4linux");
  fs::create_directories(root_ / "devices");
}

void FakeV4l2Sysfs::add_usb_node(const std::string& node, const std::string& usb_path, unsigned index,
                                 const std::string& vendor_id, const std::string& product_id,
                                 const std::optional<std::string>& serial) {
  const fs::path usb_dir = root_ / "devices" / usb_path;
  fs::create_directories(usb_dir);
  write_attribute(usb_dir / "idVendor", vendor_id);
  write_attribute(usb_dir / "idProduct", product_id);
  if (serial) write_attribute(usb_dir / "serial", *serial);
  const fs::path interface_dir = usb_dir / (usb_dir.filename().string() + ":1.0");
  fs::create_directories(interface_dir);
  add_node(interface_dir, node, index, true);
}

void FakeV4l2Sysfs::add_device_node(const std::string& node, const std::string& device_path, unsigned index) {
  const fs::path device_dir = root_ / "devices" / device_path;
  fs::create_directories(device_dir);
  add_node(device_dir, node, index, true);
}

void FakeV4l2Sysfs::add_virtual_node(const std::string& node, unsigned index) {
  add_node(root_ / "devices" / "virtual", node, index, false);
}

void FakeV4l2Sysfs::add_node(const fs::path& device_dir, const std::string& node, unsigned index, bool device_link) {
  const fs::path node_dir = device_dir / "video4linux" / node;
  fs::create_directories(node_dir);
  write_attribute(node_dir / "index", std::to_string(index));
  write_attribute(node_dir / "name", "fake " + node);
  // Relative links, as the kernel makes them.
  if (device_link) fs::create_directory_symlink("../..", node_dir / "device");
  const fs::path class_dir = root_ / "class" / "video4linux";
  fs::create_directory_symlink(fs::relative(node_dir, class_dir), class_dir / node);
}

}  // namespace corvane::testing
