#include "core/standalone/runner/retrieval_extract.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/hash.hpp"
#include "core/base/unique_fd.hpp"
#include "core/capture/ffmpeg_exec.hpp"
#include "core/lumetra/packages/package_ffmpeg.hpp"
#include "core/lumetra/segments/segment_files.hpp"
#include "core/platform/process.hpp"
#include "core/standalone/files/job_files.hpp"
#include "core/standalone/files/standalone_digests.hpp"
#include "core/standalone/files/verified_json_file.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxJobIdBytes = 200;
constexpr std::string_view kNoFfmpeg = "未找到可用的 ffmpeg";

// How one ffmpeg run went: ran to an exit code 0 (true) or not (false: another code, a signal, or
// killed at the limit); an error when it could not be started or waited for.
asio::awaitable<Result<bool>> run_ffmpeg(const fs::path& program, std::vector<std::string> args,
                                         std::chrono::milliseconds limit) {
  platform::Command command;
  command.program = program.string();
  command.args = std::move(args);
  command.std_in = platform::Input::null();
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::discard();
  auto spawned = platform::spawn(command);
  if (!spawned) co_return fail(spawned.error().cause());
  platform::Child child = std::move(*spawned);

  auto ended = co_await platform::await_exit(child, limit);
  if (!ended) co_return std::unexpected(ended.error());
  co_return ended->has_value() && (*ended)->success();  // nullopt: killed at the limit
}

// Ends where the first file of the whole list that starts strictly later begins; with none, at its
// start plus the segment length, no later than its last write when that lies after its start.
WallTime file_end(const std::vector<lumetra::SegmentFile>& sorted, const lumetra::SegmentFile& file,
                  std::uint32_t segment_seconds) {
  const auto later = std::find_if(sorted.begin(), sorted.end(),
                                  [&](const lumetra::SegmentFile& other) { return other.start > file.start; });
  return lumetra::segment_end_estimate(file, later == sorted.end() ? nullptr : &*later, segment_seconds);
}

std::int64_t whole_seconds(WallTime::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

Status write_join_list(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));
  if (const int err = write_all_to_fd(fd.get(), text); err != 0) return fail(errno_text(err));
  return {};
}

Status register_copy(const StandaloneCommandContext& context, RetrievalCopy copy) {
  const VerifiedFileLock lock(context.standalone_folder / kRetrievalsFileName);
  std::vector<RetrievalCopy> copies = load_retrieval_copies(context.standalone_folder);
  std::erase_if(copies, [&](const RetrievalCopy& other) { return other.job_id == copy.job_id; });
  copies.push_back(std::move(copy));
  return save_retrieval_copies(context.standalone_folder, copies);
}

}  // namespace

bool retrieval_job_id_usable(std::string_view job_id) {
  if (job_id.empty() || job_id == "." || job_id == ".." || job_id.size() > kMaxJobIdBytes) return false;
  return std::none_of(job_id.begin(), job_id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || std::string_view(R"(/\:*?"<>|)").find(c) != std::string_view::npos;
  });
}

asio::awaitable<Result<json>> extract_retrieval_copy(const RetrievalRequestCommand& request,
                                                     const StandaloneCommandContext& context) {
  const std::string& job = request.job_id;
  if (!retrieval_job_id_usable(job)) co_return failf("调取任务编号不能用作文件名：{}", job);
  if (find_local_segment(context.index, request.segment_local_id) == nullptr) {
    co_return fail("调取的片段在本机索引里找不到");
  }
  const std::vector<lumetra::SegmentFile> sorted = lumetra::list_segments_sorted(context.lumetra_data_folder);
  const std::vector<const lumetra::SegmentFile*> selected =
      lumetra::segments_in_padded_window(sorted, request.range_start, request.range_end, context.segment_seconds);
  if (selected.empty()) co_return fail("这个时间范围在本机找不到录像片段（可能已按本机磁盘策略清理）");

  const fs::path folder = context.standalone_folder / kRetrievalFolderName;
  if (const int err = create_private_folders(folder); err != 0) co_return failf("建副本目录失败：{}", errno_text(err));
  const std::string copy_name = job + ".mp4";
  const fs::path copy = folder / copy_name;

  std::optional<fs::path> ffmpeg;
  std::vector<fs::path> pieces;
  for (std::size_t n = 0; n < selected.size(); ++n) {
    const lumetra::SegmentFile& file = *selected[n];
    const WallTime from = std::max(file.start, request.range_start);
    const WallTime to = std::min(file_end(sorted, file, context.segment_seconds), request.range_end);
    if (to <= from) continue;  // met only by the widened range; its number stays used
    if (!ffmpeg) {
      ffmpeg = co_await capture::validate_ffmpeg_binary();
      if (!ffmpeg) co_return failf("调取提取启动 ffmpeg 失败：{}", kNoFfmpeg);
    }
    const fs::path piece = folder / fmt::format("{}.part{}.mp4", job, n);
    const std::int64_t seek = std::max<std::int64_t>(0, whole_seconds(from - file.start));
    const std::int64_t length = std::max<std::int64_t>(1, whole_seconds(to - from));
    Result<bool> cut = co_await run_ffmpeg(*ffmpeg,
                                           {"-nostdin", "-y", "-ss", std::to_string(seek), "-i", file.path.string(),
                                            "-t", std::to_string(length), "-c", "copy", piece.string()},
                                           context.ffmpeg_limit);
    if (!cut) co_return failf("调取提取启动 ffmpeg 失败：{}", cut.error().text);
    if (!*cut) co_return fail("调取提取失败（ffmpeg 退出异常）");
    pieces.push_back(piece);
  }

  if (pieces.empty()) co_return fail("这个时间范围在本机找不到可提取的录像");
  if (pieces.size() == 1) {
    std::error_code ec;
    fs::rename(pieces.front(), copy, ec);
    if (ec) co_return failf("副本落盘失败：{}", ec.message());
  } else {
    const fs::path list = folder / (job + ".concat.txt");
    if (Status written = write_join_list(list, lumetra::quote_concat_path(pieces)); !written) {
      co_return failf("写拼接清单失败：{}", written.error().text);
    }
    Result<bool> joined = co_await run_ffmpeg(
        *ffmpeg, {"-nostdin", "-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", copy.string()},
        context.ffmpeg_limit);
    if (!joined) co_return failf("调取拼接启动 ffmpeg 失败：{}", joined.error().text);
    std::error_code ignored;
    fs::remove(list, ignored);
    for (const fs::path& piece : pieces) fs::remove(piece, ignored);
    if (!*joined) co_return fail("调取拼接失败（ffmpeg 退出异常）");
  }

  Result<std::string> digest = file_sha256_hex(copy);
  if (!digest) co_return std::unexpected(digest.error());
  RetrievalCopy record;
  record.job_id = job;
  record.segment_local_id = request.segment_local_id;
  record.file_name = copy_name;
  record.sha256 = *digest;
  record.request_token_hash = sha256_hex(request.request_token);
  record.expires_at = request.expires_at;
  record.created_at = context.clock->wall_now();
  if (Status saved = register_copy(context, std::move(record)); !saved) co_return std::unexpected(saved.error());
  co_return json{{"copy_file", copy_name}, {"copy_sha256", *digest}};
}

}  // namespace corvane::standalone
