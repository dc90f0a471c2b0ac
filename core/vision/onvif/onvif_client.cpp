/*
 * Builds SOAP requests, posts them to a device and turns what comes back into text or an
 * OnvifError. An operation passes its body through soap_request, which adds a security header when
 * there is an account, and then through soap_post, which sends it, decodes the answer and sorts
 * the failures. A header holds one nonce and one time, so an envelope is built anew for each
 * request rather than kept.
 */
#include "core/vision/onvif/onvif_client.hpp"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/hash.hpp"
#include "core/base/random.hpp"
#include "core/base/text.hpp"
#include "core/net/http_client.hpp"
#include "core/net/text_charset.hpp"

namespace corvane::vision {
namespace {

// A view, not a copy: the container must outlive it. Passing a temporary such as the sha1 result
// works because it lives to the end of the full expression.
std::string_view as_chars(const auto& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Whole seconds in UTC, rounded down: 12.9 s after the epoch gives second 12.
std::string created_text(WallTime at) {
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // A four-digit year needs twenty characters and the terminator. strftime returns 0 when the text
  // does not fit, which would make the result empty.
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(out, n);
}

}  // namespace

std::string OnvifError::display() const {
  // Only kOther carries its own sentence; it leaves the switch and returns `text`.
  switch (kind) {
    case Kind::kUnreachable: return "ONVIF 请求失败（设备可能不在线）";
    case Kind::kAuthRejected: return "ONVIF 设备拒绝了凭证（认证失败）——请核对账号密码";
    case Kind::kHttpStatus:
      return fmt::format("ONVIF 设备返回了错误（HTTP {}）——请检查设备地址、账号密码与 ONVIF 是否已开启", status);
    case Kind::kOther: break;
  }
  return text;
}

std::string wsse_security_header(const CameraCredentials& credentials, const WsseNonce& nonce, WallTime created) {
  // Formatted once and used twice: the device recomputes the digest from the Created element, so
  // both must match to the character.
  const std::string when = created_text(created);
  // The digest takes the nonce's 16 raw bytes, while the element below carries them in Base64.
  std::string digest_input(as_chars(nonce));
  digest_input += when;
  digest_input += credentials.password;
  const std::string digest = base64_encode(as_chars(sha1(digest_input)));
  return fmt::format(
      "<wsse:Security xmlns:wsse=\"{}\"><wsse:UsernameToken><wsse:Username>{}</wsse:Username>"
      "<wsse:Password Type=\"{}\">{}</wsse:Password><wsse:Nonce EncodingType=\"{}\">{}</wsse:Nonce>"
      "<wsu:Created xmlns:wsu=\"{}\">{}</wsu:Created></wsse:UsernameToken></wsse:Security>",
      kWsseNs, xml_escape(credentials.username), kPasswordDigestType, digest, kBase64BinaryType,
      base64_encode(as_chars(nonce)), kWsuNs, when);
}

std::string wsse_security_header(const CameraCredentials& credentials, const Clock& clock) {
  WsseNonce nonce{};
  random_fill(nonce.data(), nonce.size());
  return wsse_security_header(credentials, nonce, clock.wall_now());
}

std::string soap_envelope(std::string_view body, const std::optional<std::string>& header) {
  std::string out =
      fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"{}\">", kSoapEnvelopeNs);
  if (header) out += fmt::format("<s:Header>{}</s:Header>", *header);
  out += fmt::format("<s:Body>{}</s:Body></s:Envelope>", body);
  return out;
}

std::string soap_request(std::string_view body, const std::optional<CameraCredentials>& credentials,
                         const OnvifRequestOptions& options) {
  std::optional<std::string> header;
  // A null clock in the options falls back to the system clock.
  if (credentials) header = wsse_security_header(*credentials, options.clock ? *options.clock : system_clock());
  return soap_envelope(body, header);
}

std::string onvif_device_service_url(std::string_view base) {
  return fmt::format("{}/onvif/device_service", text::trim_trailing_slashes(base));
}

std::string onvif_media_service_url(std::string_view base) {
  return fmt::format("{}/onvif/media_service", text::trim_trailing_slashes(base));
}

std::string decode_answer_text(std::string_view body, std::string_view content_type) {
  // Each mark is cut off, three bytes here and two for UTF-16, so that it does not reach the
  // scanners as text.
  if (body.starts_with("\xEF\xBB\xBF")) return text::to_valid_utf8(body.substr(3));
  using net::BadBytes;
  if (body.starts_with("\xFF\xFE")) {
    return net::convert_to_utf8(body.substr(2), "UTF-16LE", BadBytes::replace).value_or(std::string{});
  }
  if (body.starts_with("\xFE\xFF")) {
    return net::convert_to_utf8(body.substr(2), "UTF-16BE", BadBytes::replace).value_or(std::string{});
  }
  const auto charset = net::content_type_charset(content_type);
  if (charset && !net::is_utf8_charset(*charset)) {
    if (auto text = net::convert_to_utf8(body, *charset, BadBytes::replace)) return *std::move(text);
  }
  return text::to_valid_utf8(body);
}

boost::asio::awaitable<OnvifResult<std::string>> soap_post(std::string url, std::string envelope,
                                                           OnvifRequestOptions options) {
  if (!net::http_client_ready())
    co_return std::unexpected(OnvifError::other("ONVIF 客户端初始化失败：HTTP 库未能初始化"));
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", std::string(kSoapContentType)}};
  request.body = std::move(envelope);
  request.connect_timeout = options.total_timeout;
  request.total_timeout = options.total_timeout;
  request.max_body_bytes = kOnvifMaxAnswerBytes;
  // A redirect would carry the digest to another host; devices sit on the LAN, not behind proxies.
  request.follow_redirects = false;
  request.ignore_env_proxy = true;
  request.address_scope = options.address_scope;
  auto response = co_await net::http_send(std::move(request));
  if (!response) {
    const net::HttpError& error = response.error();
    // An answer that began proves the device is there, so this is a reading failure and not an
    // unreachable device. too_large counts the same, whether or not a head was noted.
    if (error.head_arrived || error.kind == net::HttpErrorKind::too_large) {
      co_return std::unexpected(OnvifError::other(fmt::format("{}{}", kReadFailedPrefix, error.text)));
    }
    co_return std::unexpected(OnvifError::unreachable());
  }
  const int status = response->status;
  // Decoded before the status is looked at, because the fault check needs the text.
  std::string text = decode_answer_text(response->body, response->header("Content-Type").value_or(""));
  if (status == 401 || status == 403) co_return std::unexpected(OnvifError::auth_rejected());
  // Must come before the status range test: a security fault sent with 400 or 500 would otherwise
  // show as a plain HTTP error, and one sent with 200 would pass as an answer.
  if (is_security_fault(text)) co_return std::unexpected(OnvifError::auth_rejected());
  if (status < 200 || status > 299)
    co_return std::unexpected(OnvifError::http_status(static_cast<std::uint16_t>(status)));
  co_return text;
}

boost::asio::awaitable<std::expected<std::string, std::string>> soap_post_text(std::string url, std::string envelope,
                                                                               OnvifRequestOptions options) {
  // Flattens the error to its sentence; a caller that must tell the kinds apart uses soap_post.
  auto answer = co_await soap_post(std::move(url), std::move(envelope), std::move(options));
  if (!answer) co_return std::unexpected(answer.error().display());
  co_return *std::move(answer);
}

boost::asio::awaitable<OnvifResult<OnvifDeviceInformation>> onvif_device_information(
    std::string base, std::optional<CameraCredentials> credentials, OnvifRequestOptions options) {
  const std::string body = fmt::format("<tds:GetDeviceInformation xmlns:tds=\"{}\"/>", kDeviceNs);
  std::string envelope = soap_request(body, credentials, options);
  auto answer = co_await soap_post(onvif_device_service_url(base), std::move(envelope), options);
  if (!answer) co_return std::unexpected(answer.error());
  OnvifDeviceInformation info = parse_device_information(*answer);
  // One of the two is enough. A 2xx page from some other web server has neither and ends here.
  if (info.manufacturer.empty() && info.model.empty()) {
    co_return std::unexpected(OnvifError::other(std::string(kNotOnvifDeviceText)));
  }
  co_return info;
}

}  // namespace corvane::vision
