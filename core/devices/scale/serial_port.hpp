#pragma once
// A serial port for the scale readers: termios, raw, no flow control, held exclusively (TIOCEXCL and
// an flock, so a port another program holds fails with a text containing "busy").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::devices {

struct SerialSettings {
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;   // 5, 6 or 7; anything else is 8
  std::string parity = "none";  // "odd", "even"; anything else is none
  std::uint8_t stop_bits = 1;   // 2; anything else is 1
  std::chrono::milliseconds read_timeout{200};
};

class SerialPort {
 public:
  // Opens without waiting for a carrier. Errors carry the system's text for the failure
  // ("Device or resource busy" also when another program holds the port's lock).
  static Result<SerialPort> open(const std::string& path, const SerialSettings& settings);

  SerialPort(SerialPort&&) noexcept = default;
  SerialPort& operator=(SerialPort&&) noexcept;
  ~SerialPort();

  // Bytes read into `buffer`; 0 when nothing came within the read time-out.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Writes every byte, waiting at most the read time-out for room.
  Status write_all(std::span<const std::uint8_t> bytes);

 private:
  SerialPort(UniqueFd fd, std::chrono::milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}
  void release_exclusive();

  UniqueFd fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace corvane::devices
