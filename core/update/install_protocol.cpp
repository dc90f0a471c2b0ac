#include "core/update/install_protocol.hpp"

#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"

namespace corvane::update {

const codec::RecordInfo& describe(codec::Tag<InstallRequest>) {
  static const codec::RecordInfo info = codec::record<InstallRequest>("InstallRequest")
                                            .field("v", &InstallRequest::v)
                                            .field("command_id", &InstallRequest::command_id)
                                            .field("package_path", &InstallRequest::package_path)
                                            .field("target_version", &InstallRequest::target_version)
                                            .field("brand", &InstallRequest::brand);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<InstallReply>) {
  static const codec::RecordInfo info = codec::record<InstallReply>("InstallReply")
                                            .field("v", &InstallReply::v)
                                            .field("ok", &InstallReply::ok)
                                            .field("installer_exit_code", &InstallReply::installer_exit_code)
                                            .field("relaunched", &InstallReply::relaunched)
                                            .field("error_code", &InstallReply::error_code, codec::kOmitAbsent)
                                            .field("command_id", &InstallReply::command_id, codec::kOmitAbsent);
  return info;
}

namespace {

std::unexpected<Error> refuse(std::string_view code) { return std::unexpected(Error{std::string(code)}); }

bool blank(std::string_view text) { return text::trim_white(text).empty(); }

// Milliseconds left for poll, rounded up so that a deadline not yet reached never polls with 0.
int remaining_ms(MonoTime deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

enum class Wait : std::uint8_t { kReady, kTimeout, kError };

Wait wait_for(int fd, short events, std::optional<MonoTime> deadline) {
  if (!deadline) return Wait::kReady;
  while (true) {
    const int ms = remaining_ms(*deadline);
    if (ms == 0) return Wait::kTimeout;
    pollfd entry{fd, events, 0};
    const int got = ::poll(&entry, 1, ms);
    if (got > 0) return Wait::kReady;  // readiness, hang-up and errors show in the read or send
    if (got == 0) continue;            // re-check the deadline against the clock
    if (errno != EINTR) return Wait::kError;
  }
}

std::expected<void, FrameError> read_exact(int fd, char* out, std::size_t count, std::string_view stage,
                                           std::optional<MonoTime> deadline) {
  std::size_t got = 0;
  while (got < count) {
    const auto wait = wait_for(fd, POLLIN, deadline);
    if (wait == Wait::kTimeout) {
      return std::unexpected(FrameError{FrameError::Kind::kTimeout,
                                        fmt::format("read_failed stage={} got={}/{} timeout", stage, got, count)});
    }
    if (wait == Wait::kError) {
      return std::unexpected(FrameError{
          FrameError::Kind::kIo, fmt::format("read_failed stage={} got={}/{} errno={}", stage, got, count, errno)});
    }
    const ssize_t n = ::read(fd, out + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(FrameError{
          FrameError::Kind::kIo, fmt::format("read_failed stage={} got={}/{} errno={}", stage, got, count, errno)});
    }
    if (n == 0) {
      return std::unexpected(FrameError{FrameError::Kind::kEndOfStream,
                                        fmt::format("read_failed stage={} got={}/{} eof", stage, got, count)});
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<InstallRequest> parse_install_request(std::string_view body) {
  if (!text::is_valid_utf8(body)) return refuse(install_error::kBadRequest);
  // The record reader refuses repeated members, trailing text and numbers that are not u32.
  auto request = codec::read_json<InstallRequest>(body, codec::ErrorValues::kKindOnly);
  if (!request) return refuse(install_error::kBadRequest);
  if (request->v != kProtocolVersion) return refuse(install_error::kUnsupportedVersion);
  if (blank(request->command_id) || blank(request->package_path) || blank(request->target_version) ||
      blank(request->brand)) {
    return refuse(install_error::kBadRequest);
  }
  return request;
}

std::string write_install_request(const InstallRequest& request) {
  // Members in ascending name order, compact.
  std::string out = "{\"brand\":";
  codec::append_json_string(out, request.brand);
  out += ",\"command_id\":";
  codec::append_json_string(out, request.command_id);
  out += ",\"package_path\":";
  codec::append_json_string(out, request.package_path);
  out += ",\"target_version\":";
  codec::append_json_string(out, request.target_version);
  out += fmt::format(",\"v\":{}}}", request.v);
  return out;
}

InstallReply accepted_reply() {
  InstallReply reply;
  reply.ok = true;
  return reply;
}

InstallReply refused_reply(std::string_view error_code) {
  InstallReply reply;
  reply.error_code = std::string(error_code);
  return reply;
}

std::string write_install_reply(const InstallReply& reply) { return codec::write_json(reply); }

std::string write_install_reply_pretty(const InstallReply& reply) { return codec::write_json_indented(reply); }

Result<ReplyOutcome> read_install_reply(std::string_view body) {
  auto value = codec::parse_json(body);
  if (!value) return fail("bad_response_json");
  if (!value->is_object() || !value->contains("ok") || !(*value)["ok"].is_boolean()) {
    return fail("response_missing_ok");
  }
  ReplyOutcome outcome;
  outcome.ok = (*value)["ok"].get<bool>();
  if (!outcome.ok) {
    const auto code = value->find("error_code");
    outcome.error_code =
        code != value->end() && code->is_string() ? code->get<std::string>() : std::string(install_error::kInternal);
  }
  return outcome;
}

std::expected<std::string, FrameError> read_frame(int fd, std::optional<MonoTime> deadline) {
  std::array<unsigned char, 4> header{};
  if (auto got = read_exact(fd, reinterpret_cast<char*>(header.data()), header.size(), "header", deadline); !got) {
    return std::unexpected(got.error());
  }
  const std::uint32_t length = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                               static_cast<std::uint32_t>(header[2]) << 16 |
                               static_cast<std::uint32_t>(header[3]) << 24;
  if (length == 0 || length > kMaxFrameBody) {
    return std::unexpected(FrameError{FrameError::Kind::kBadLength, "bad_frame_len"});
  }
  std::string body(length, '\0');
  if (auto got = read_exact(fd, body.data(), body.size(), "body", deadline); !got) return std::unexpected(got.error());
  return body;
}

std::expected<void, FrameError> write_frame(int fd, std::string_view body, std::string_view stage,
                                            std::optional<MonoTime> deadline) {
  if (body.size() > 0xFFFF'FFFFu - 4) {
    return std::unexpected(
        FrameError{FrameError::Kind::kTooLong, fmt::format("write_failed stage={} too_long", stage)});
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(body.size() + 4);
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.append(body);
  const auto wait = wait_for(fd, POLLOUT, deadline);
  if (wait == Wait::kTimeout) {
    return std::unexpected(FrameError{FrameError::Kind::kTimeout,
                                      fmt::format("write_failed stage={} got=0/{} timeout", stage, frame.size())});
  }
  ssize_t sent = -1;
  if (wait == Wait::kReady) {
    do {
      sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  }
  if (sent < 0) {
    return std::unexpected(FrameError{
        FrameError::Kind::kIo, fmt::format("write_failed stage={} got=0/{} errno={}", stage, frame.size(), errno)});
  }
  if (static_cast<std::size_t>(sent) != frame.size()) {
    return std::unexpected(
        FrameError{FrameError::Kind::kShortWrite,
                   fmt::format("write_failed stage={} got={}/{} short_write", stage, sent, frame.size())});
  }
  return {};
}

}  // namespace corvane::update
