#include "tests/fakes/fake_hid_backend.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace corvane::testing {

struct FakeHidBackend::Shared {
  explicit Shared(std::chrono::milliseconds wait) : idle_wait(wait) {}
  const std::chrono::milliseconds idle_wait;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Result<Report>> script;
  std::vector<std::string> opened;
  std::vector<Read> reads;
  int closed = 0;
  int empty_reads = 0;
};

namespace {

class FakeHidDevice final : public devices::HidDevice {
 public:
  explicit FakeHidDevice(std::shared_ptr<FakeHidBackend::Shared> shared) : shared_(std::move(shared)) {}
  ~FakeHidDevice() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->closed;
  }

  Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(shared_->mutex);
    shared_->reads.push_back({buffer.size(), timeout});
    const auto wait = std::min(timeout, shared_->idle_wait);
    if (shared_->script.empty() && wait.count() > 0) {
      shared_->changed.wait_for(lock, wait, [&] { return !shared_->script.empty(); });
    }
    if (shared_->script.empty()) {
      ++shared_->empty_reads;
      return std::size_t{0};
    }
    auto next = std::move(shared_->script.front());
    shared_->script.pop_front();
    shared_->changed.notify_all();
    if (!next) return std::unexpected(next.error());
    std::copy(next->begin(), next->end(), buffer.begin());
    return next->size();
  }

 private:
  std::shared_ptr<FakeHidBackend::Shared> shared_;
};

}  // namespace

FakeHidBackend::FakeHidBackend(std::chrono::milliseconds idle_wait) : shared_(std::make_shared<Shared>(idle_wait)) {}

void FakeHidBackend::push(Result<Report> report) {
  std::lock_guard lock(shared_->mutex);
  shared_->script.push_back(std::move(report));
  shared_->changed.notify_all();
}

bool FakeHidBackend::drained() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->script.empty();
}

int FakeHidBackend::empty_reads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->empty_reads;
}

std::vector<std::string> FakeHidBackend::opened() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->opened;
}

int FakeHidBackend::closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

std::vector<FakeHidBackend::Read> FakeHidBackend::reads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->reads;
}

Result<std::vector<devices::HidDeviceInfo>> FakeHidBackend::enumerate() {
  if (enumerate_error) return fail(*enumerate_error);
  return devices;
}

Result<std::unique_ptr<devices::HidDevice>> FakeHidBackend::open_path(const std::string& path) {
  if (open_error) return fail(*open_error);
  std::lock_guard lock(shared_->mutex);
  shared_->opened.push_back(path);
  return std::unique_ptr<devices::HidDevice>(std::make_unique<FakeHidDevice>(shared_));
}

}  // namespace corvane::testing
