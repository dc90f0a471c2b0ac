#include "tests/fakes/fake_usb_backend.hpp"

#include <utility>

namespace corvane::testing {
namespace {

using devices::UsbTransfer;

class FakeUsbDevice final : public devices::UsbDevice {
 public:
  FakeUsbDevice(std::shared_ptr<UsbLog> log, std::optional<std::string> claim_error)
      : log_(std::move(log)), claim_error_(std::move(claim_error)) {}
  ~FakeUsbDevice() override {
    std::lock_guard lock(log_->mutex);
    ++log_->closed;
  }
  Status claim_interface(std::uint8_t interface_number) override {
    if (claim_error_) return fail(*claim_error_);
    std::lock_guard lock(log_->mutex);
    log_->claimed.push_back(interface_number);
    return ok();
  }
  UsbTransfer bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                       std::chrono::milliseconds timeout) override {
    std::lock_guard lock(log_->mutex);
    log_->writes.push_back({endpoint, std::string(data.begin(), data.end()), timeout});
    if (log_->out_script.empty()) return {};
    auto next = log_->out_script.front();
    log_->out_script.pop_front();
    return next;
  }
  UsbTransfer bulk_in(std::uint8_t, std::size_t max_bytes, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(log_->mutex);
    log_->reads.push_back(timeout);
    log_->read_sizes.push_back(max_bytes);
    if (log_->in_script.empty()) return {UsbTransfer::Outcome::TimedOut, {}, {}};
    auto next = log_->in_script.front();
    log_->in_script.pop_front();
    return next;
  }

 private:
  std::shared_ptr<UsbLog> log_;
  std::optional<std::string> claim_error_;
};

}  // namespace

Result<std::vector<devices::UsbDeviceInfo>> FakeUsbBackend::list_devices() {
  if (list_error) return fail(*list_error);
  return devices;
}

Result<std::unique_ptr<devices::UsbDevice>> FakeUsbBackend::open(const devices::UsbDeviceInfo& device) {
  if (open_error) return fail(*open_error);
  {
    std::lock_guard lock(log->mutex);
    log->opened.push_back(device.key);
  }
  return std::unique_ptr<devices::UsbDevice>(std::make_unique<FakeUsbDevice>(log, claim_error));
}

}  // namespace corvane::testing
