/*
 * Opens a tty in raw mode, holds it exclusively and moves bytes with a time-out. SerialPort::open
 * takes the lock and the exclusive flag first, then sets the line parameters, and returns an
 * object whose destructor gives the hold up again. The descriptor stays non-blocking, so read and
 * write_all do their waiting in wait_for. Failures come back as errors with the system's text.
 */
#include "core/devices/scale/serial_port.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace corvane::devices {
namespace {

Error system_error(int err) { return Error{std::strerror(err)}; }

// An open refused because another program holds the device or this user may not open it.
Error open_error(int err) {
  Error error = system_error(err);
  if (err == EBUSY || err == EACCES) error.kind = ErrorKind::kDeviceRefused;
  return error;
}

std::optional<speed_t> speed_for(std::uint32_t baud) {
  static constexpr std::array<std::pair<std::uint32_t, speed_t>, 30> kSpeeds{{
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  }};
  for (const auto& [rate, speed] : kSpeeds) {
    if (rate == baud) return speed;
  }
  return std::nullopt;
}

// Gives a positive number when the descriptor is ready, 0 on time-out and -errno on failure, so
// callers can tell the three apart by sign. A signal that interrupts the poll is not reported as a
// failure.
int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n >= 0 || errno != EINTR) return n < 0 ? -errno : n;
  }
}

}  // namespace

Result<SerialPort> SerialPort::open(const std::string& path, const SerialSettings& settings) {
  const auto speed = speed_for(settings.baud);
  if (!speed) return failf("串口不支持波特率 {}", settings.baud);
  // O_NOCTTY keeps the tty from becoming the controlling terminal; O_CLOEXEC keeps programs
  // started later from inheriting the descriptor, and the lock with it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(open_error(errno));
  // The lock also holds against root, which TIOCEXCL does not stop.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // A lock held elsewhere shows up as EWOULDBLOCK; turned into EBUSY it gets the busy text and
    // the kDeviceRefused kind.
    return std::unexpected(open_error(err == EWOULDBLOCK ? EBUSY : err));
  }
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(open_error(errno));
  // Wrapped only after the flag is set: an error return above closes just the descriptor, while
  // each one below also clears the flag through the destructor.
  SerialPort port(std::move(fd), settings.read_timeout);

  termios tio{};
  if (::tcgetattr(port.fd_.get(), &tio) != 0) return std::unexpected(system_error(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // Size, parity and stop bits are ORed in below, so the old values must be cleared first or the
  // two would mix.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  switch (settings.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
  }
  if (settings.parity == "odd") {
    tio.c_cflag |= PARENB | PARODD;
  } else if (settings.parity == "even") {
    tio.c_cflag |= PARENB;
  }
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at zero a read returns at once, which leaves the time-out to poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) {
    return std::unexpected(system_error(errno));
  }
  if (::tcsetattr(port.fd_.get(), TCSANOW, &tio) != 0) return std::unexpected(system_error(errno));
  return port;
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    // Must come before the move, because clearing the flag on the old port needs its descriptor.
    release_exclusive();
    fd_ = std::move(other.fd_);
    timeout_ = other.timeout_;
  }
  return *this;
}

SerialPort::~SerialPort() { release_exclusive(); }

void SerialPort::release_exclusive() {
  // The exclusive flag belongs to the tty, not to our descriptor: clear it so the next program can open.
  if (fd_) ::ioctl(fd_.get(), TIOCNXCL);
  // Closing comes last, since the ioctl needs the open descriptor.
  fd_.reset();
}

Result<std::size_t> SerialPort::read(std::span<std::uint8_t> buffer) {
  const int ready = wait_for(fd_.get(), POLLIN, timeout_);
  if (ready < 0) return std::unexpected(system_error(-ready));
  if (ready == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Ready but nothing to take is handled like a time-out, not as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return std::unexpected(system_error(errno));
  }
}

Status SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error(errno));
    // The time-out covers each wait for room, not the whole call, and on an error some of the
    // bytes may already have been sent.
    const int ready = wait_for(fd_.get(), POLLOUT, timeout_);
    if (ready < 0) return std::unexpected(system_error(-ready));
    if (ready == 0) return std::unexpected(system_error(ETIMEDOUT));
  }
  return {};
}

}  // namespace corvane::devices
