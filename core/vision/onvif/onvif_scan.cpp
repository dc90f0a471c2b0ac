#include "core/vision/onvif/onvif_scan.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/base/text.hpp"

namespace corvane::vision {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view first_word(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !is_space(text[end])) ++end;
  return text.substr(begin, end - begin);
}

// The first run of characters that are not Unicode white space.
std::string_view first_unicode_word(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto step = text::decode_utf8(text, begin);
    if (!step.valid || !text::is_white_space(step.cp)) break;
    begin += step.len;
  }
  std::size_t end = begin;
  while (end < text.size()) {
    const auto step = text::decode_utf8(text, end);
    if (step.valid && text::is_white_space(step.cp)) break;
    end += step.len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view rest = text.substr(i);
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (rest.starts_with(name)) {
        out.push_back(c);
        i += name.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    const std::size_t semi = rest.find(';');
    if (rest.starts_with("&#") && semi != std::string_view::npos && semi > 2 && semi <= 10) {
      const bool hex = rest[2] == 'x' || rest[2] == 'X';
      const std::string_view digits = rest.substr(hex ? 3 : 2, semi - (hex ? 3 : 2));
      std::uint32_t cp = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && cp != 0 && cp <= 0x10FFFF &&
          !(cp >= 0xD800 && cp <= 0xDFFF)) {
        text::append_utf8(out, static_cast<char32_t>(cp));
        i += semi + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_security_fault(std::string_view answer) {
  for (const std::string_view word : {"NotAuthorized", "FailedAuthentication", "InvalidSecurity"}) {
    if (answer.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string_view> element_text(std::string_view xml, std::string_view local_name) {
  std::size_t pos = 0;
  while (true) {
    const auto open = xml.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = xml.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = xml.substr(open + 1, close - open - 1);
    while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
    const std::string_view qualified = first_word(tag);
    const auto colon = qualified.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
    pos = close + 1;
    if (local != local_name) continue;
    if (xml[close - 1] == '/') continue;  // "<x/>": nothing inside, look further
    std::string closing;
    closing.reserve(qualified.size() + 3);
    closing.append("</").append(qualified).append(">");
    const auto end = xml.find(closing, pos);
    if (end == std::string_view::npos) return std::nullopt;
    return text::trim_ascii_space(xml.substr(pos, end - pos));
  }
}

std::optional<std::int64_t> element_integer(std::string_view xml, std::string_view local_name) {
  const auto text = element_text(xml, local_name);
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds the one extra value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string_view onvif_profile_segment(std::string_view answer, std::size_t start) {
  start = std::min(start, answer.size());
  const auto next = answer.find("Profiles", start);
  std::size_t end = next == std::string_view::npos ? answer.size() : next;
  if (end - start > kProfileSegmentBytes) {
    end = start + kProfileSegmentBytes;
    // Step back over continuation bytes so the window ends before the character they belong to.
    while (end > start && (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80) --end;
  }
  return answer.substr(start, end - start);
}

std::vector<OnvifProfile> parse_onvif_profiles(std::string_view answer) {
  static constexpr std::string_view kToken = "token=\"";
  std::vector<OnvifProfile> profiles;
  std::size_t pos = 0;
  while (true) {
    const auto at = answer.find("Profiles", pos);
    if (at == std::string_view::npos) break;
    const auto close = answer.find('>', at);
    if (close == std::string_view::npos) break;
    const std::string_view tag = answer.substr(at, close - at);
    pos = close + 1;
    const auto token_at = tag.find(kToken);
    if (token_at == std::string_view::npos) continue;
    const auto token_end = tag.find('"', token_at + kToken.size());
    if (token_end == std::string_view::npos) continue;

    const std::string_view segment = onvif_profile_segment(answer, pos);
    OnvifProfile profile;
    profile.token = xml_unescape(tag.substr(token_at + kToken.size(), token_end - token_at - kToken.size()));
    profile.name = std::string(element_text(segment, "Name").value_or(""));
    profile.width = static_cast<std::uint32_t>(element_integer(segment, "Width").value_or(0));
    profile.height = static_cast<std::uint32_t>(element_integer(segment, "Height").value_or(0));
    profile.encoding = std::string(element_text(segment, "Encoding").value_or(""));
    profile.source_token = std::string(element_text(segment, "SourceToken").value_or(""));
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

OnvifDeviceInformation parse_device_information(std::string_view answer) {
  const auto field = [&](std::string_view name) { return std::string(element_text(answer, name).value_or("")); };
  return {field("Manufacturer"), field("Model"), field("FirmwareVersion"), field("SerialNumber")};
}

std::optional<XmlTag> next_xml_tag(std::string_view xml, std::size_t from) {
  if (from >= xml.size()) return std::nullopt;
  const auto open = xml.find('<', from);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = xml.find('>', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  XmlTag tag;
  tag.open = open;
  tag.close = close;
  std::string_view text = xml.substr(open + 1, close - open - 1);
  tag.markup = !text.empty() && (text.front() == '/' || text.front() == '?' || text.front() == '!');
  tag.self_closing = !text.empty() && text.back() == '/';
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  tag.qualified = first_unicode_word(text);
  const auto colon = tag.qualified.rfind(':');
  tag.local = colon == std::string_view::npos ? tag.qualified : tag.qualified.substr(colon + 1);
  return tag;
}

std::vector<std::string_view> xml_element_texts(std::string_view xml, std::string_view local_name) {
  std::vector<std::string_view> texts;
  std::size_t pos = 0;
  while (const auto tag = next_xml_tag(xml, pos)) {
    pos = tag->close + 1;
    if (tag->markup || tag->self_closing || tag->local != local_name) continue;
    std::string closing;
    closing.reserve(tag->qualified.size() + 3);
    closing.append("</").append(tag->qualified).append(">");
    const auto end = xml.find(closing, pos);
    if (end == std::string_view::npos) break;
    texts.push_back(text::trim_white(xml.substr(pos, end - pos)));
    pos = end + closing.size();
  }
  return texts;
}

std::optional<std::string> scope_value(std::string_view scopes, std::string_view key) {
  std::string wrapped;
  wrapped.reserve(key.size() + 2);
  wrapped.append("/").append(key).append("/");
  for (const std::string_view scope : text::words(scopes)) {
    const auto at = scope.find(wrapped);
    if (at == std::string_view::npos || at + wrapped.size() >= scope.size()) continue;
    const std::string_view rest = scope.substr(at + wrapped.size());
    std::string value;
    value.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size();) {
      if (rest.substr(i, 3) == "%20") {
        value.push_back(' ');
        i += 3;
      } else {
        value.push_back(rest[i++]);
      }
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace corvane::vision
