#include "core/net/url.hpp"

#include <curl/curl.h>

#include "core/net/curl_handles.hpp"

namespace corvane::net {

std::expected<ParsedUrl, UrlError> parse_url(std::string_view text, UrlParseOptions options) {
  curl::Url url(curl_url());
  if (!url) return std::unexpected(UrlError{curl_url_strerror(CURLUE_OUT_OF_MEMORY), true});
  unsigned int flags = 0;
  if (options.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
  if (options.allow_space) flags |= CURLU_ALLOW_SPACE;
  const std::string owned(text);
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags); code != CURLUE_OK) {
    return std::unexpected(UrlError{curl_url_strerror(code), code == CURLUE_OUT_OF_MEMORY});
  }
  ParsedUrl parsed;
  parsed.scheme = curl::url_part(url.get(), CURLUPART_SCHEME).value_or("");
  parsed.user = curl::url_part(url.get(), CURLUPART_USER);
  parsed.password = curl::url_part(url.get(), CURLUPART_PASSWORD);
  parsed.options = curl::url_part(url.get(), CURLUPART_OPTIONS);
  parsed.host = curl::url_part(url.get(), CURLUPART_HOST);
  parsed.port = curl::url_part(url.get(), CURLUPART_PORT);
  parsed.path = curl::url_part(url.get(), CURLUPART_PATH).value_or("/");
  parsed.query = curl::url_part(url.get(), CURLUPART_QUERY);
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    for (unsigned int decode : {0u, static_cast<unsigned int>(CURLU_URLDECODE)}) {
      if (auto value = curl::url_part(url.get(), part, decode)) parsed.credential_texts.push_back(std::move(*value));
    }
  }
  return parsed;
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string redact_relay_token(std::string_view text) {
  static constexpr std::string_view kKey = "token=";
  static constexpr std::string_view kEnds = "&# \t\r\n\"'";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(kKey, from);
    if (at == std::string_view::npos) break;
    const std::size_t value = at + kKey.size();
    std::size_t end = text.find_first_of(kEnds, value);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(from, value - from));
    if (end > value) out += "***";
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace corvane::net
