#include "core/live/push_selftest.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/capture/ffmpeg_exec.hpp"
#include "core/env/ffmpeg_locate.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/platform/process.hpp"

namespace corvane::live {

namespace {

namespace fs = std::filesystem;

constexpr logging::Logger kLog("corvane_core::cloud");

// A muxer listing is a few kilobytes; a probe writes a few error lines.
constexpr std::size_t kMuxerListingCap = std::size_t{256} << 10;
constexpr std::size_t kProbeErrorCap = std::size_t{64} << 10;

std::vector<fs::path> candidates(const PushSelftestOptions& options) {
  if (!options.program_folder) return capture::stream_ffmpeg_candidates();
  capture::StreamFfmpegSearch search;
  if (const char* value = std::getenv(capture::kStreamFfmpegOverrideVariable)) search.override_path = value;
  search.program_folder = options.program_folder;
  search.ordinary = env::resolve_ffmpeg_path(env::FfmpegSearch{options.program_folder, env::fixed_ffmpeg_locations()});
  return capture::stream_ffmpeg_candidates(search);
}

// The first candidate whose "-muxers" listing names WHIP; one that cannot run, fails or overruns
// its limit counts as lacking it.
boost::asio::awaitable<std::optional<fs::path>> choose_stream_ffmpeg(const PushSelftestOptions& options) {
  for (const auto& candidate : candidates(options)) {
    platform::Command command;
    command.program = candidate.string();
    command.args = {"-hide_banner", "-muxers"};
    command.std_out = platform::Output::capture(kMuxerListingCap);
    command.std_err = platform::Output::discard();
    const auto run = co_await platform::run_async(std::move(command), options.muxers_limit);
    if (!run || !run->success()) continue;
    if (capture::muxer_list_has_whip(run->std_out)) co_return candidate;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<capture::PushErrorClass> probe_relay(const fs::path& executable, std::string base,
                                                            const PushSelftestOptions& options) {
  while (base.ends_with('/')) base.pop_back();
  base.push_back('/');
  platform::Command command;
  command.program = executable.string();
  // Only https may be opened, and the certificate is checked: ffmpeg's GnuTLS build checks none by
  // default and ignores SSL_CERT_FILE, so the hub's trust rule is passed on explicitly.
  command.args = {"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "https,tls,tcp", "-tls_verify", "1"};
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0') {
    command.args.insert(command.args.end(), {"-ca_file", ca_file});
  }
  command.args.insert(command.args.end(), {"-i", std::move(base)});
  command.std_out = platform::Output::discard();
  command.std_err = platform::Output::capture(kProbeErrorCap);
  const auto run = co_await platform::run_async(std::move(command), options.probe_limit);
  if (!run || run->timed_out) co_return capture::PushErrorClass::unclassified;
  co_return capture::classify_push_error(run->std_err);
}

boost::asio::awaitable<void> submit_error(const SubmitDiagnostic& submit, std::string code, std::string message) {
  if (!submit) co_return;
  co_await submit(records::diag_event_error("vision_live", std::move(code), std::move(message)));
}

}  // namespace

bool acceptable_relay_base(std::string_view base) {
  const auto url = net::parse_url(base);
  return url && url->scheme == "https" && url->host && !url->host->empty() && !url->has_userinfo();
}

boost::asio::awaitable<void> run_push_selftest(std::string relay_base_url, std::shared_ptr<LiveGateway> gateway,
                                               SubmitDiagnostic submit, PushSelftestOptions options) {
  const std::optional<fs::path> chosen = co_await choose_stream_ffmpeg(options);
  std::optional<std::string> display;
  std::uint8_t probe_class = kPushNotProbed;
  if (chosen) {
    display = chosen->string();
    if (!relay_base_url.empty()) {
      if (acceptable_relay_base(relay_base_url)) {
        probe_class = static_cast<std::uint8_t>(co_await probe_relay(*chosen, relay_base_url, options));
      } else {
        kLog.warn("live: 中继基址不是带主机名、无用户信息的 https 地址，TLS 探针未运行");
        probe_class = static_cast<std::uint8_t>(capture::PushErrorClass::unclassified);
      }
    }
  }
  gateway->record_push_selftest(display, probe_class);

  if (probe_class == static_cast<std::uint8_t>(capture::PushErrorClass::tls_failure)) {
    kLog.error("live: 中继 TLS 探针失败：推流件对 {} 证书校验失败——落 LIVE_WHIP_PUBLISH_FAILED/tls 上云",
               relay_base_url);
    co_await submit_error(
        submit, "LIVE_WHIP_PUBLISH_FAILED",
        fmt::format(
            "Vision 直播中继 TLS 探针失败：推流件对中继基址 {} 的证书校验失败（子因 tls／自检探针，无会话语境；随包 CA bundle 修复面见 WHIP TLS 修复批）",
            relay_base_url));
  }
  if (!display) {
    kLog.error(
        "live: 推流件自检失败：候选 ffmpeg 全无 WHIP muxer，转推必死——落 LIVE_RELAY_PUSH_FAILED/muxer_missing 上云");
    co_await submit_error(
        submit, "LIVE_RELAY_PUSH_FAILED",
        "Vision 直播转推件自检失败：本机候选 ffmpeg 全无 WHIP muxer（解析回落录像件口径下转推必死），子因 muxer_missing（Hub 本地自检，REQ-20261130-05）");
  } else {
    kLog.info("live: 推流件自检通过：{}（-muxers 实测含 WHIP muxer）", *display);
  }
}

}  // namespace corvane::live
