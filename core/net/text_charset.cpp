#include "core/net/text_charset.hpp"

#include <cerrno>

#include <iconv.h>

#include "core/base/text.hpp"

namespace corvane::net {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view param = content_type.substr(pos + 1);
    const auto next = param.find(';');
    if (next != std::string_view::npos) param = param.substr(0, next);
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = param.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!text::ascii_iequal(name, "charset")) continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 40) return std::nullopt;
    for (const char c : value) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == ':';
      if (!plain) return std::nullopt;
    }
    return std::string(value);
  }
  return std::nullopt;
}

bool is_utf8_charset(std::string_view charset) {
  return text::ascii_iequal(charset, "utf-8") || text::ascii_iequal(charset, "utf8");
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset, BadBytes bad) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  // iconv_open's failure value is (iconv_t)-1 by its definition.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;  // NOLINT(performance-no-int-to-ptr)
  std::string out;
  out.reserve(bytes.size() * 2 + 16);
  char buffer[4096];
  char* src = const_cast<char*>(bytes.data());
  std::size_t src_left = bytes.size();
  bool failed = false;
  while (src_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
    const int err = errno;
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) continue;
    if (bad == BadBytes::fail) {
      failed = true;
      break;
    }
    out += kReplacement;
    if (err == EILSEQ) {
      ++src;
      --src_left;
      continue;
    }
    break;  // EINVAL: a sequence cut off at the end
  }
  ::iconv_close(cd);
  if (failed) return std::nullopt;
  return out;
}

Result<std::string> body_text_utf8(std::string_view body, std::string_view content_type) {
  const auto charset = content_type_charset(content_type);
  if (!charset || is_utf8_charset(*charset)) return std::string(body);
  auto text = convert_to_utf8(body, *charset, BadBytes::fail);
  if (!text) return failf("the body is not valid text in the charset {}", *charset);
  return *std::move(text);
}

}  // namespace corvane::net
