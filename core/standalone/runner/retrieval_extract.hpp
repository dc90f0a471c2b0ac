#pragma once
// Retrieval copies: a time range cut out of the recorded segment files with ffmpeg stream copy
// (one piece per file, joined with the concat demuxer when there are several), hashed and
// registered in "standalone-retrievals.json" for the LAN endpoint. Files live in the "retrieval"
// folder of the standalone folder: "<job>.mp4" (the copy), "<job>.part<N>.mp4" (pieces) and
// "<job>.concat.txt" (the join list).
//
// ffmpeg is the first working candidate of the hub's ffmpeg search, run with an argument vector,
// standard input /dev/null and its output discarded; each run is killed with its process group
// past the context's limit, and when the waiting task is cancelled.
//
// Threading: runs inside the supervisor's task, one extraction at a time.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/standalone/runner/standalone_command.hpp"

namespace corvane::standalone {

// Whether the job id can be used as the start of a file name: non-empty, not "." or "..", at most
// 200 bytes, no control character and none of / \ : * ? " < > |.
bool retrieval_job_id_usable(std::string_view job_id);

// Cuts, joins, hashes and registers the copy of the request; the outcome {"copy_file",
// "copy_sha256"} or the error text of the step that failed.
boost::asio::awaitable<Result<nlohmann::json>> extract_retrieval_copy(const RetrievalRequestCommand& request,
                                                                      const StandaloneCommandContext& context);

}  // namespace corvane::standalone
