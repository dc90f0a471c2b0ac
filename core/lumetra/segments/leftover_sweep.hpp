#pragma once
// After a confirmed stop, ffmpeg's segment that was open when it stopped lies there almost empty:
// this sweep deletes such stubs. Never run it after an unconfirmed release: the surviving child may
// still be writing.
//
// Threading: a coroutine for the supervisor task; the file work runs on the blocking pool.
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "core/config/lumetra_section.hpp"

namespace corvane::lumetra {

// A segment file this small is a stub of an interrupted segment.
inline constexpr std::uintmax_t kLeftoverStubMaxBytes = 4095;

// Deletes the "seg-*.mp4" regular files of at most kLeftoverStubMaxBytes in the data folder and,
// when the section has a `cameras` list, in each camera's folder (camera_folder_name), in that
// order. Symbolic links (and their targets), folders and every other name stay; so does a stub that
// a still running registered capture child holds open (another camera's recorder may be writing it).
// Nothing is read through a link. Folders that cannot be listed are skipped; every error is
// absorbed. Logs "lumetra: 停机收尾删除 N 个在写残段" (also for 0) and returns N.
boost::asio::awaitable<std::size_t> sweep_stop_leftovers(config::LumetraSection section);

}  // namespace corvane::lumetra
