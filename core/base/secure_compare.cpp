/*
 * Settles length mismatches, empty input and null buffers itself and leaves the actual comparing
 * and erasing to OpenSSL.
 */
#include "core/base/secure_compare.hpp"

#include <openssl/crypto.h>

namespace corvane {

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it never reaches CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane

namespace corvane {

void cleanse_bytes(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace corvane
