#pragma once
// Reading ONVIF answers without an XML parser. Devices differ enough in prefixes, wrappers and
// extensions that the hub only scans for the few elements it needs, by plain substring rules:
// texts come back as they stand in the answer (entity references are decoded only where a text
// goes on to another request or program: see xml_unescape; nested markup kept), and a
// profile's elements are looked for only in a bounded window after its opening tag.
//
// Everything here is pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::vision {

// A profile's elements are looked for at most this many bytes after its opening tag.
inline constexpr std::size_t kProfileSegmentBytes = 8000;

// "&", "<", ">" and '"' as entity references ("&" first, so each becomes "&amp;" once); the
// apostrophe stays.
std::string xml_escape(std::string_view text);

// The five predefined entity references and numeric character references ("&#38;", "&#x26;")
// replaced by their characters; anything else ("&foo;", a lone "&", a reference to 0 or past
// U+10FFFF) stays as written. Used where a text goes on to another program or request: a stream
// address ("?channel=1&amp;subtype=0") and a profile token.
std::string xml_unescape(std::string_view text);

// Whether the answer holds "NotAuthorized", "FailedAuthentication" or "InvalidSecurity" anywhere
// (case-sensitive; any prefix, inside any element or text).
bool is_security_fault(std::string_view answer);

// The trimmed text of the first complete element with this local name (any prefix). Empty elements
// written "<x/>" are passed over. None when there is no such element, or when the first opening tag
// of that name (or a prefixed closing tag of it met first) has no closing tag "</prefix:name>".
std::optional<std::string_view> element_text(std::string_view xml, std::string_view local_name);

// element_text read as a signed 64-bit decimal: an optional "+" or "-" and ASCII digits, nothing
// else; none on overflow.
std::optional<std::int64_t> element_integer(std::string_view xml, std::string_view local_name);

struct OnvifProfile {
  std::string token;     // references decoded (xml_unescape): it goes back to the device in requests
  std::string name;      // "" when absent
  std::string encoding;  // e.g. "H264"; "" when absent
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string source_token;  // the video source it shows; "" when absent

  bool operator==(const OnvifProfile&) const = default;
};

// The window read for one profile whose opening tag ends just before `start`: up to the next
// "Profiles" (or the end), at most kProfileSegmentBytes, never ending inside a UTF-8 sequence.
std::string_view onvif_profile_segment(std::string_view answer, std::size_t start);

// The profiles of a GetProfiles answer, in answer order: every tag that starts at a "Profiles"
// substring (so also inside longer names) and carries token="...". The token is decoded, the other
// texts stand as in the answer.
std::vector<OnvifProfile> parse_onvif_profiles(std::string_view answer);

struct OnvifDeviceInformation {
  std::string manufacturer;  // each "" when absent, trimmed, references not decoded
  std::string model;
  std::string firmware_version;
  std::string serial_number;

  bool operator==(const OnvifDeviceInformation&) const = default;
};

OnvifDeviceInformation parse_device_information(std::string_view answer);

// One tag as the scanners below see it: a "<" and the next ">" after it. The qualified name is the
// first word of the tag text (split at Unicode white space) once trailing "/" are removed; the local
// name is what follows its last ":".
struct XmlTag {
  std::size_t open = 0;   // the "<"
  std::size_t close = 0;  // the ">"
  std::string_view qualified;
  std::string_view local;
  bool self_closing = false;  // "/" right before ">"
  bool markup = false;        // "/", "?" or "!" right after "<": a closing tag, declaration or comment
};
// The first tag at or after `from`; none when no "<" follows or that "<" has no ">" after it.
std::optional<XmlTag> next_xml_tag(std::string_view xml, std::size_t from);

// The contents of every element of this local name (any prefix), trimmed of Unicode white space,
// in order. Closing tags, declarations and comments are passed over, and so are self-closing ones;
// an element ends at the first "</" + its qualified name + ">" after it, and the scan resumes there.
// A missing closing tag ends the scan with the texts found so far.
std::vector<std::string_view> xml_element_texts(std::string_view xml, std::string_view local_name);

// The value of one scope in a WS-Discovery scopes text: the rest of the first scope (split at
// Unicode white space) that holds "/" + key + "/" with something after it, each "%20" made a space
// (no other escape is decoded). None when no scope gives one.
std::optional<std::string> scope_value(std::string_view scopes, std::string_view key);

}  // namespace corvane::vision
