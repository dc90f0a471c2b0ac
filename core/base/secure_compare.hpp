#pragma once
// Equality for secrets (tokens, passwords, proofs) whose timing does not depend on where the texts differ.
#include <cstddef>
#include <string_view>

namespace corvane {

// True when `a` and `b` hold the same bytes. Texts of different lengths compare unequal at once
// (the length is not treated as secret) without reading their contents; texts of equal length are
// compared in time that depends only on the length.
bool constant_time_equals(std::string_view a, std::string_view b);

// Overwrites secret bytes with zeros in a way the compiler does not drop as a dead store.
void cleanse_bytes(void* data, std::size_t size);

}  // namespace corvane
