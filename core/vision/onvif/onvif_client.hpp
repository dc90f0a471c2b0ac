#pragma once
// The hub's own small ONVIF client: one SOAP 1.2 POST per operation, built from fixed templates,
// with a WS-Security UsernameToken password digest when the camera has an account. Answers come
// back as text for the scanners of onvif_scan.hpp. Every failure is one OnvifError whose display
// text is shown to users as it is.
//
// The digest is SHA-1 over plain HTTP because that is what devices accept; the password itself is
// never sent, logged or put into an error text.
//
// Stateless: any number of requests may run at once from any task; each builds its own HTTP
// request (no connection reuse) and runs it on the blocking pool.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/capture/rtsp_url.hpp"
#include "core/vision/onvif/onvif_scan.hpp"

namespace corvane::vision {

// The account used for a device (the same record the RTSP side uses).
using CameraCredentials = capture::RtspCredentials;

inline constexpr std::string_view kSoapEnvelopeNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kWsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr std::string_view kBase64BinaryType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
inline constexpr std::string_view kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kSchemaNs = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";

inline constexpr std::string_view kSoapContentType = "application/soap+xml; charset=utf-8";
// Answers past this size are a reading failure.
inline constexpr std::size_t kOnvifMaxAnswerBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kReadFailedPrefix = "ONVIF 响应读取失败：";

struct OnvifError {
  enum class Kind : std::uint8_t { kUnreachable, kAuthRejected, kHttpStatus, kOther };

  Kind kind = Kind::kOther;
  std::uint16_t status = 0;  // kHttpStatus
  std::string text;          // kOther

  static OnvifError unreachable() { return {Kind::kUnreachable, 0, {}}; }
  static OnvifError auth_rejected() { return {Kind::kAuthRejected, 0, {}}; }
  static OnvifError http_status(std::uint16_t status) { return {Kind::kHttpStatus, status, {}}; }
  static OnvifError other(std::string text) { return {Kind::kOther, 0, std::move(text)}; }

  // The sentence shown to users.
  std::string display() const;

  bool operator==(const OnvifError&) const = default;
};

template <class T>
using OnvifResult = std::expected<T, OnvifError>;

// What a request may be told apart from the defaults (tests shorten the limit, move the clock).
struct OnvifRequestOptions {
  // Connecting, sending and reading the whole answer.
  std::chrono::milliseconds total_timeout{std::chrono::seconds{10}};
  // The `Created` time of security headers (the station clock, never corrected by a camera offset).
  std::shared_ptr<const Clock> clock = system_clock_ptr();
  // The interface index of an IPv6 link-local device address (0: none).
  std::uint32_t address_scope = 0;
};

using WsseNonce = std::array<std::uint8_t, 16>;

// The security header for one request, with a fresh nonce and the clock's current time.
std::string wsse_security_header(const CameraCredentials& credentials, const Clock& clock);
// The same with a given nonce and time: Base64(SHA-1(nonce + created + password)) as the digest,
// the user name escaped, the password unescaped and only inside the digest.
std::string wsse_security_header(const CameraCredentials& credentials, const WsseNonce& nonce, WallTime created);

// The whole request on one line; no s:Header element at all without a header.
std::string soap_envelope(std::string_view body, const std::optional<std::string>& header);

// Body, header when there are credentials, envelope: the document an operation posts.
std::string soap_request(std::string_view body, const std::optional<CameraCredentials>& credentials,
                         const OnvifRequestOptions& options);

// "{base without trailing /}/onvif/device_service" and ".../onvif/media_service".
std::string onvif_device_service_url(std::string_view base);
std::string onvif_media_service_url(std::string_view base);

// The answer body as UTF-8 text: a byte-order mark decides first, else the charset of the
// Content-Type value (through iconv), else UTF-8 (also for a charset iconv does not know).
// Malformed input becomes U+FFFD.
std::string decode_answer_text(std::string_view body, std::string_view content_type);

// One POST of the envelope. Unreachable: no answer head (refused, unresolvable, time-out before
// the head, TLS refused, or a scheme other than http/https). Other "ONVIF 响应读取失败：...":
// the answer broke off or passed kOnvifMaxAnswerBytes. Then 401/403 and security faults are
// AuthRejected, other non-2xx statuses HttpStatus, else the answer text.
boost::asio::awaitable<OnvifResult<std::string>> soap_post(std::string url, std::string envelope,
                                                           OnvifRequestOptions options = {});

// soap_post with a failure given as its display text.
boost::asio::awaitable<std::expected<std::string, std::string>> soap_post_text(std::string url, std::string envelope,
                                                                               OnvifRequestOptions options = {});

inline constexpr std::string_view kNotOnvifDeviceText = "端口有应答但不是 ONVIF 设备信息";

// GetDeviceInformation on the device service of `base`. Other kNotOnvifDeviceText when the answer
// has neither a Manufacturer nor a Model.
boost::asio::awaitable<OnvifResult<OnvifDeviceInformation>> onvif_device_information(
    std::string base, std::optional<CameraCredentials> credentials, OnvifRequestOptions options = {});

}  // namespace corvane::vision
