/*
 * Runs libcurl's global set-up once and copies URL parts out of libcurl's memory.
 */
#include "core/net/curl_handles.hpp"

namespace corvane::net::curl {

bool ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // Frees curl's buffer even when the copy below throws.
  const Text held(raw);
  return std::string(raw);
}

}  // namespace corvane::net::curl
