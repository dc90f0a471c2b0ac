#pragma once
// Giving freed heap memory back to the system. glibc keeps the small blocks a task freed in its
// bins (and the pages under them resident) for the next allocation; after a pass that held a large
// parsed reply, the process would stay that much bigger until it allocated as much again.
//
// Threading: any thread; it takes each allocator arena's lock in turn, so it costs a walk of the
// heap: call it after work that let go of many megabytes, not on every small task.
namespace corvane::platform {

void release_free_memory() noexcept;

}  // namespace corvane::platform
