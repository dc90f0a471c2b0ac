/*
 * Calls glibc's malloc_trim with zero padding and ignores its result.
 */
#include "core/platform/free_memory.hpp"

#include <malloc.h>

namespace corvane::platform {

void release_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace corvane::platform
