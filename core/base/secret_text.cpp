/*
 * Prints which of its two states a secret is in, never its text.
 */
#include "core/base/secret_text.hpp"

#include <ostream>

namespace corvane {

void PrintTo(const SecretText& secret, std::ostream* out) {
  *out << (secret.is_unopened() ? "SecretText(unopened)" : "SecretText(plain)");
}

}  // namespace corvane
