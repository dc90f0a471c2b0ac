// The libusb-1.0 implementation of the printer's USB layer.
#include <array>
#include <climits>
#include <filesystem>
#include <mutex>

#include <libusb.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/devices/printer/usb_backend.hpp"

namespace corvane::devices {
namespace {

std::string usb_error_text(int code) { return libusb_strerror(static_cast<libusb_error>(code)); }

// Strips trailing line ends and NULs first, so a string made only of those counts as absent, just
// like an empty one.
std::optional<std::string> non_empty(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

// The device's folder under /sys/bus/usb/devices ("1-4.2"), where the kernel keeps its strings
// readable by everyone, so listing needs no access to the device node.
std::filesystem::path sysfs_dir(libusb_device* device) {
  std::array<std::uint8_t, 8> ports{};
  const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  std::string name;
  // A root hub has no port path and is named after its bus alone, such as "usb1"; a failed port
  // query (negative depth) takes the same branch.
  if (depth <= 0) {
    name = fmt::format("usb{}", libusb_get_bus_number(device));
  } else {
    name = fmt::format("{}-{}", libusb_get_bus_number(device), ports[0]);
    // Ports 2, 3, 1 on bus 3 give "3-2.3.1": a dash after the bus, then dots between the ports.
    for (int i = 1; i < depth; ++i) name += fmt::format(".{}", ports[static_cast<std::size_t>(i)]);
  }
  return std::filesystem::path("/sys/bus/usb/devices") / name;
}

std::optional<std::string> sysfs_string(const std::filesystem::path& dir, const char* file) {
  const auto text = read_whole_file(dir / file);
  if (!text) return std::nullopt;
  // Keeps the first line only; without a newline `find` gives npos and the whole text is taken.
  return non_empty(text->substr(0, text->find('\n')));
}

std::optional<std::string> descriptor_string(libusb_device_handle* handle, std::uint8_t index) {
  // Index 0 is how a USB descriptor says that it has no such string, so the device is not asked.
  if (index == 0) return std::nullopt;
  std::array<unsigned char, 256> text{};
  const int n = libusb_get_string_descriptor_ascii(handle, index, text.data(), static_cast<int>(text.size()));
  if (n <= 0) return std::nullopt;
  return non_empty(std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n)));
}

// Ties a listed device to a later `open`. The address is assigned anew when a device is plugged in
// again, so a key from an older listing may then match nothing.
std::string device_key(libusb_device* device) {
  return fmt::format("{}:{}", libusb_get_bus_number(device), libusb_get_device_address(device));
}

// Flattens the descriptor tree into `info`. Classes are added once per alternate setting, so an
// interface with two settings appears twice in `interface_classes`.
void read_configurations(libusb_device* device, const libusb_device_descriptor& desc, UsbDeviceInfo& info) {
  for (std::uint8_t c = 0; c < desc.bNumConfigurations; ++c) {
    libusb_config_descriptor* config = nullptr;
    // A configuration that cannot be read is skipped and the device stays listed with what the
    // others gave.
    if (libusb_get_config_descriptor(device, c, &config) != LIBUSB_SUCCESS || config == nullptr) continue;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& setting = interface.altsetting[a];
        info.interface_classes.push_back(setting.bInterfaceClass);
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
          // The transfer type sits in the low two bits of `bmAttributes`, hence the mask; the
          // direction stays in bit 7 of the address.
          info.endpoints.push_back(
              UsbEndpointInfo{setting.bInterfaceNumber, endpoint.bEndpointAddress,
                              (endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK});
        }
      }
    }
    // Everything needed has been copied into `info` by now, since this frees the whole tree.
    libusb_free_config_descriptor(config);
  }
}

// Names the end states that `run` does not handle itself; completion and timeout never reach this.
std::string transfer_error_kind(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_CANCELLED: return "Cancelled";
    case LIBUSB_TRANSFER_STALL: return "Stall";
    case LIBUSB_TRANSFER_NO_DEVICE: return "Disconnected";
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW: return "Fault";
    default: return "Unknown";
  }
}

// `user_data` is the address of the `done` variable in `run`; setting it ends the wait there.
void LIBUSB_CALL on_transfer_done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// Owns the open handle but only borrows the context, which belongs to the `LibusbBackend` that
// made it and must still exist while transfers run.
class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(libusb_context* context, libusb_device_handle* handle) : context_(context), handle_(handle) {}
  ~LibusbDevice() override {
    // The release must come before the close, as it needs the open handle, and it is also what
    // gives the interface back to a kernel driver detached for the claim.
    if (claimed_) libusb_release_interface(handle_, *claimed_);
    libusb_close(handle_);
  }

  Status claim_interface(std::uint8_t interface_number) override {
    // usblp holds printer interfaces; let libusb detach it for the claim and reattach on release.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    const int rc = libusb_claim_interface(handle_, interface_number);
    if (rc != LIBUSB_SUCCESS) return fail(usb_error_text(rc));
    // Set only after success, so the destructor does not release an interface that was never
    // obtained.
    claimed_ = interface_number;
    return ok();
  }

  UsbTransfer bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                       std::chrono::milliseconds timeout) override {
    // libusb takes a pointer to mutable bytes even for sending, so the read-only span is copied.
    std::vector<unsigned char> buffer(data.begin(), data.end());
    return run(endpoint, buffer, timeout);
  }

  UsbTransfer bulk_in(std::uint8_t endpoint, std::size_t max_bytes, std::chrono::milliseconds timeout) override {
    // `max_bytes` is only an upper limit; `run` cuts the result to the bytes that really arrived.
    std::vector<unsigned char> buffer(max_bytes);
    return run(endpoint, buffer, timeout);
  }

 private:
  // One asynchronous transfer waited for here, so that its exact end status is known.
  UsbTransfer run(std::uint8_t endpoint, std::vector<unsigned char>& buffer, std::chrono::milliseconds timeout) {
    UsbTransfer result;
    // libusb holds the length as an int, so a larger buffer is refused before the cast below could
    // change its size.
    if (buffer.size() > static_cast<std::size_t>(INT_MAX)) {
      result.outcome = UsbTransfer::Outcome::Error;
      result.error = "Unknown";
      return result;
    }
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) {
      result.outcome = UsbTransfer::Outcome::Error;
      result.error = "Unknown";
      return result;
    }
    int done = 0;
    // libusb reads a timeout of 0 as no limit, so zero and negative values become 1 ms to keep the
    // wait bounded.
    const auto limit = static_cast<unsigned int>(std::max<std::int64_t>(1, timeout.count()));
    libusb_fill_bulk_transfer(transfer, handle_, endpoint, buffer.data(), static_cast<int>(buffer.size()),
                              on_transfer_done, &done, limit);
    const int rc = libusb_submit_transfer(transfer);
    // A transfer that was not accepted gets no callback, so it can be freed at once.
    if (rc != LIBUSB_SUCCESS) {
      libusb_free_transfer(transfer);
      result.outcome = UsbTransfer::Outcome::Error;
      result.error = rc == LIBUSB_ERROR_NO_DEVICE ? "Disconnected" : "Unknown";
      return result;
    }
    while (!done) {
      // Passing `done` lets the call return at once if another thread handling events on this
      // context has already completed the transfer. An interrupted call is simply repeated.
      const int events = libusb_handle_events_completed(context_, &done);
      if (events != LIBUSB_SUCCESS && events != LIBUSB_ERROR_INTERRUPTED) {
        // Cancelling is only a request: the transfer ends when its callback runs, so events are
        // handled further until `done` is set. The loop gives up when event handling and a renewed
        // cancel both fail.
        libusb_cancel_transfer(transfer);
        while (!done) {
          if (libusb_handle_events_completed(context_, &done) < 0 && libusb_cancel_transfer(transfer) != 0) break;
        }
        break;
      }
    }
    if (!done) {
      // The event loop failed; leaking the transfer is safer than freeing one still in flight.
      result.outcome = UsbTransfer::Outcome::Error;
      result.error = "Unknown";
      return result;
    }
    // `done` is set, so the status is final. A timeout is an outcome of its own and carries
    // neither an error word nor data.
    switch (transfer->status) {
      case LIBUSB_TRANSFER_COMPLETED:
        result.outcome = UsbTransfer::Outcome::Completed;
        result.data.assign(reinterpret_cast<const char*>(buffer.data()),
                           static_cast<std::size_t>(std::max(0, transfer->actual_length)));
        break;
      case LIBUSB_TRANSFER_TIMED_OUT: result.outcome = UsbTransfer::Outcome::TimedOut; break;
      default:
        result.outcome = UsbTransfer::Outcome::Error;
        result.error = transfer_error_kind(transfer->status);
        break;
    }
    libusb_free_transfer(transfer);
    return result;
  }

  libusb_context* context_;
  libusb_device_handle* handle_;
  // Empty until a claim succeeds.
  std::optional<int> claimed_;
};

// Holds one libusb context for listing and opening. Each call takes a fresh device list and
// releases it before returning, so no device pointers are kept between calls; `key` is what links
// them.
class LibusbBackend final : public UsbBackend {
 public:
  // A constructor has no result to return, so a failed start is remembered and reported by each
  // later call.
  LibusbBackend() { init_rc_ = libusb_init(&context_); }
  ~LibusbBackend() override {
    if (init_rc_ == LIBUSB_SUCCESS) libusb_exit(context_);
  }

  Result<std::vector<UsbDeviceInfo>> list_devices() override {
    if (init_rc_ != LIBUSB_SUCCESS) return fail(usb_error_text(init_rc_));
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) return fail(usb_error_text(static_cast<int>(count)));
    std::vector<UsbDeviceInfo> devices;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device* device = list[i];
      libusb_device_descriptor desc{};
      // A device without a readable descriptor is left out and does not fail the listing.
      if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) continue;
      UsbDeviceInfo info;
      info.vendor_id = desc.idVendor;
      info.product_id = desc.idProduct;
      info.device_class = desc.bDeviceClass;
      info.key = device_key(device);
      read_configurations(device, desc, info);
      libusb_device_handle* handle = nullptr;
      // The handle is needed only to read the strings and is closed again right away; without
      // access the sysfs files serve instead.
      if (libusb_open(device, &handle) == LIBUSB_SUCCESS) {
        info.manufacturer = descriptor_string(handle, desc.iManufacturer);
        info.product = descriptor_string(handle, desc.iProduct);
        info.serial = descriptor_string(handle, desc.iSerialNumber);
        libusb_close(handle);
      } else {
        const auto dir = sysfs_dir(device);
        // The index check keeps both branches alike: a string the device does not declare stays
        // absent.
        if (desc.iManufacturer != 0) info.manufacturer = sysfs_string(dir, "manufacturer");
        if (desc.iProduct != 0) info.product = sysfs_string(dir, "product");
        if (desc.iSerialNumber != 0) info.serial = sysfs_string(dir, "serial");
      }
      devices.push_back(std::move(info));
    }
    // The 1 also drops the list's reference on each device, so no `libusb_device` pointer may be
    // used after this.
    libusb_free_device_list(list, 1);
    return devices;
  }

  Result<std::unique_ptr<UsbDevice>> open(const UsbDeviceInfo& wanted) override {
    if (init_rc_ != LIBUSB_SUCCESS) return fail(usb_error_text(init_rc_));
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) return fail(usb_error_text(static_cast<int>(count)));
    // This answer stands if no key matches, for example when the device was unplugged after the
    // listing.
    Result<std::unique_ptr<UsbDevice>> result = fail(usb_error_text(LIBUSB_ERROR_NO_DEVICE));
    for (ssize_t i = 0; i < count; ++i) {
      if (device_key(list[i]) != wanted.key) continue;
      libusb_device_handle* handle = nullptr;
      const int rc = libusb_open(list[i], &handle);
      if (rc != LIBUSB_SUCCESS) {
        result = fail(usb_error_text(rc));
      } else {
        // The new object takes over the handle and closes it when destroyed. An open handle keeps
        // its own device reference, so freeing the list below does not affect it.
        result = std::unique_ptr<UsbDevice>(std::make_unique<LibusbDevice>(context_, handle));
      }
      break;
    }
    libusb_free_device_list(list, 1);
    return result;
  }

 private:
  libusb_context* context_ = nullptr;
  int init_rc_ = LIBUSB_ERROR_OTHER;
};

}  // namespace

// Creates the backend on the first call and hands out the same one afterwards. One whose libusb
// start failed is kept too, so later calls report that error and do not try again.
std::shared_ptr<UsbBackend> libusb_backend() {
  // process-wide: one libusb context per process
  static std::mutex mutex;
  static std::shared_ptr<UsbBackend> backend;
  std::lock_guard lock(mutex);
  if (!backend) backend = std::make_shared<LibusbBackend>();
  return backend;
}

}  // namespace corvane::devices
