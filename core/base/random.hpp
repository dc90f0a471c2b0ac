#pragma once
// Randomness from the kernel (getrandom): raw bytes, UUID v4 texts and hex tokens.
// These never fail: a process that cannot get kernel randomness aborts rather than issue weak ids.
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane {

// Fills `size` bytes at `out` with kernel randomness.
void random_fill(void* out, std::size_t size);

// `count` random bytes.
std::string random_bytes(std::size_t count);

// A random (version 4) UUID in hyphenated lower-case form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

// `bytes` random bytes as lower-case hex (2 * bytes characters).
std::string random_token(std::size_t bytes);

std::uint32_t random_u32();

}  // namespace corvane
