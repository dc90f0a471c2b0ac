#pragma once
// A scripted USB layer (devices::UsbBackend) for the printer tests: the devices it lists, the
// errors it gives, the results of the next bulk transfers, and a log of what the printer code did.
// Devices it opens share the backend's log.
//
// Threading: set the plain members before the code under test runs; the log's members are guarded
// by its mutex (opened devices are used from the blocking pool).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/devices/printer/usb_backend.hpp"

namespace corvane::testing {

struct UsbWrite {
  std::uint8_t endpoint;
  std::string data;
  std::chrono::milliseconds timeout;
};

// What the backend and its devices saw, shared with the test.
struct UsbLog {
  std::mutex mutex;
  std::vector<std::string> opened;  // device keys
  std::vector<int> claimed;
  std::vector<UsbWrite> writes;
  std::vector<std::chrono::milliseconds> reads;  // time-out of each bulk IN transfer
  std::vector<std::size_t> read_sizes;           // its max_bytes
  int closed = 0;
  std::deque<devices::UsbTransfer> out_script;  // results of the next bulk OUT transfers; empty: completed
  std::deque<devices::UsbTransfer> in_script;   // results of the next bulk IN transfers; empty: timed out
};

class FakeUsbBackend final : public devices::UsbBackend {
 public:
  std::vector<devices::UsbDeviceInfo> devices;
  std::optional<std::string> list_error;
  std::optional<std::string> open_error;
  std::optional<std::string> claim_error;
  std::shared_ptr<UsbLog> log = std::make_shared<UsbLog>();

  Result<std::vector<devices::UsbDeviceInfo>> list_devices() override;
  Result<std::unique_ptr<devices::UsbDevice>> open(const devices::UsbDeviceInfo& device) override;
};

}  // namespace corvane::testing
