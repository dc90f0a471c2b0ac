#include "core/vision/discovery/channel_check.hpp"

#include "core/base/instant.hpp"
#include "core/capture/rtsp_url.hpp"

namespace corvane::vision::discovery {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using Kind = StreamVerdict::Kind;

std::string_view to_string(ChannelStreamCode code) {
  switch (code) {
    case ChannelStreamCode::kOk: return "ok";
    case ChannelStreamCode::kOkMainOnly: return "ok_main_only";
    case ChannelStreamCode::kAuthFailed: return "auth_failed";
    case ChannelStreamCode::kNoStream: return "no_stream";
    case ChannelStreamCode::kTimeout: return "timeout";
    case ChannelStreamCode::kNotProbed: return "not_probed";
  }
  return "no_stream";
}

std::string_view to_string(ChannelSkipReason reason) {
  switch (reason) {
    case ChannelSkipReason::kChannelCap: return "channel_cap";
    case ChannelSkipReason::kDeadline: return "deadline";
    case ChannelSkipReason::kCancelled: return "cancelled";
    case ChannelSkipReason::kMappingAmbiguous: return "mapping_ambiguous";
  }
  return "channel_cap";
}

CombinedVerdicts combine_stream_verdicts(const std::optional<StreamVerdict>& sub,
                                         const std::optional<StreamVerdict>& main) {
  const auto usable = [](const std::optional<StreamVerdict>& v) { return v && v->is_usable(); };
  if (usable(sub)) return {sub->info, usable(main) ? main->info : std::nullopt, ChannelStreamCode::kOk};
  if (usable(main)) return {std::nullopt, main->info, ChannelStreamCode::kOkMainOnly};
  const auto any = [&](Kind kind) { return (sub && sub->kind == kind) || (main && main->kind == kind); };
  if (any(Kind::kUnauthorized)) return {std::nullopt, std::nullopt, ChannelStreamCode::kAuthFailed};
  if (any(Kind::kTimedOut)) return {std::nullopt, std::nullopt, ChannelStreamCode::kTimeout};
  return {std::nullopt, std::nullopt, ChannelStreamCode::kNoStream};
}

asio::awaitable<ChannelStreamCheck> check_channel_streams(OnvifChannel channel, CameraCredentials credentials,
                                                          capture::CredentialScope scope, std::vector<LocalNet> nets,
                                                          unsigned index, ChannelCheckTools tools) {
  const MonoTime start = tools.clock->mono_now();
  const auto time_left = [&]() -> std::chrono::nanoseconds {
    const auto left = tools.timings.channel_budget - (tools.clock->mono_now() - start);
    return left > std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(left) : std::chrono::nanoseconds::zero();
  };
  const bool same_uri = channel.main_uri == channel.sub_uri;
  const auto sub_pinned = co_await pin_stream_host(channel.sub_uri, nets, tools.resolver, tools.timings.lookup_limit);
  const auto main_pinned =
      same_uri ? sub_pinned
               : co_await pin_stream_host(channel.main_uri, nets, tools.resolver, tools.timings.lookup_limit);

  // The host the recorder named decides, not the address it was pinned to: a configured name counts.
  const bool sub_own = scope.allows(channel.sub_uri);
  const bool main_own = same_uri ? sub_own : scope.allows(channel.main_uri);

  // The device's user information is gone from the pinned URI; the job's credentials go in.
  const auto probe = [&](const std::string& pinned, bool own) -> asio::awaitable<StreamVerdict> {
    std::optional<capture::RtspCredentials> login;
    if (own) login = credentials;
    auto url = capture::build_rtsp_url(pinned, login);
    if (!url) co_return StreamVerdict::failed();
    co_return co_await tools.prober->probe_rtsp_stream(std::move(*url), time_left());
  };

  std::optional<StreamVerdict> sub;
  std::optional<StreamVerdict> main;
  if (sub_pinned && time_left() > std::chrono::nanoseconds::zero()) sub = co_await probe(*sub_pinned, sub_own);
  if (main_pinned) {
    if (time_left() <= std::chrono::nanoseconds::zero()) {
      if (!sub) sub = StreamVerdict::timed_out();
    } else if (same_uri) {
      main = sub;
    } else {
      main = co_await probe(*main_pinned, main_own);
    }
  }
  CombinedVerdicts combined = combine_stream_verdicts(sub, main);
  co_return ChannelStreamCheck{index,
                               std::move(combined.sub),
                               std::move(combined.main),
                               !sub_pinned || !main_pinned,
                               std::nullopt,
                               combined.code,
                               (sub_pinned && !sub_own) || (main_pinned && !main_own)};
}

ordered_json channel_probe_json(const ProbedChannel& channel, const ChannelStreamCheck& check, const Clock& clock) {
  const auto info = [](const std::optional<StreamInfo>& i) { return i ? i->to_json() : ordered_json(nullptr); };
  ordered_json probe;
  probe["code"] = std::string(to_string(check.code));
  probe["sub"] = info(check.sub);
  probe["main"] = info(check.main);
  if (check.reason) probe["reason"] = std::string(to_string(*check.reason));
  if (channel.ordinal_fallback) probe["source"] = "ordinal_fallback";
  if (check.stream_host_out_of_scope) probe["detail"] = "stream_host_out_of_scope";
  if (check.foreign_stream_host) probe["warning"] = std::string(kForeignStreamHostCode);
  ordered_json out;
  out["channel_no"] = channel.channel_no ? ordered_json(*channel.channel_no) : ordered_json(nullptr);
  out["nvr_name"] = channel.name;
  out["probed_at"] = format_rfc3339(clock.wall_now(), TimeForm::kOffset);
  out["probe"] = std::move(probe);
  return out;
}

}  // namespace corvane::vision::discovery
