#pragma once
// libcurl's handles as owning pointers, and the library's one-time set-up. Include from .cpp files
// only: it brings in curl.h.
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace corvane::net::curl {

// curl_global_init is not safe to race; this runs it exactly once. False when it failed.
bool ready();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct Free {
  void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Text = std::unique_ptr<char, Free>;

// One part of a parsed URL; none when the URL has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0);

}  // namespace corvane::net::curl
