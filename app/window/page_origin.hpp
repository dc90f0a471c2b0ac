#pragma once
// Which URLs are files the page made itself, for the program and the web view module alike
// (standard library only: the module links nothing of the program).
#include <string_view>

namespace corvane::app {

// Whether `uri` is a blob: URL the page itself made (of its origin, hub://app), with an object id.
inline bool is_page_blob_url(std::string_view uri) {
  constexpr std::string_view prefix = "blob:hub://app/";
  return uri.starts_with(prefix) && uri.size() > prefix.size();
}

}  // namespace corvane::app
