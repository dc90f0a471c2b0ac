#pragma once
// URLs read by libcurl's URL parser, the one the HTTP client sends with: a host read here is the
// host a request to the URL would contact. The hub's one use of that parser; curl.h stays in the .cpp.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::net {

struct UrlParseOptions {
  bool any_scheme = false;   // also schemes libcurl has no protocol for ("app://", "chrome-extension://")
  bool allow_space = false;  // spaces are taken (and percent-encoded) instead of refused
};

// The parts of a parsed URL; a part the URL does not have is absent.
struct ParsedUrl {
  std::string scheme;               // as the parser reports it
  std::optional<std::string> user;  // as written (percent-encoded)
  std::optional<std::string> password;
  std::optional<std::string> options;  // the ";options" piece of the user information
  std::optional<std::string> host;     // as written; an IPv6 address keeps its brackets
  std::optional<std::string> port;     // as written; absent when the URL names none
  std::string path;                    // "/" when the URL has none
  std::optional<std::string> query;    // without the "?"
  // User and password, each as written and percent-decoded: what must never reach a message.
  std::vector<std::string> credential_texts;

  bool has_userinfo() const { return user || password || options; }
};

struct UrlError {
  std::string text;  // libcurl's description of the fault
  bool out_of_memory = false;
};

// Parses an absolute URL (a scheme is required; none is guessed).
std::expected<ParsedUrl, UrlError> parse_url(std::string_view text, UrlParseOptions options = {});

// The one encoder for values put into a URL (path segments, query values, PostgREST filter
// values): A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX (upper-case hex), so no value
// can add a segment, a parameter or a filter of its own.
std::string percent_encode(std::string_view bytes);

// The text with the value after every "token=" (up to "&", "#", white space, a quote or the end)
// replaced by "***": for URLs and error texts that may carry a relay credential.
std::string redact_relay_token(std::string_view text);

}  // namespace corvane::net
