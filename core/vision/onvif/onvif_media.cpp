/*
 * Turns a registered source into stream addresses. The device's profiles are listed first, each is
 * asked for its address, and those that answer are grouped by video source token. A channel is a
 * group's position in that order, and its largest and smallest pictures become main and sub. One
 * path describes all channels of a device; the other takes the registered channel of one source
 * and stores its two streams in the cache. Both rest on the device's profile order, which must
 * survive from enumeration to selection.
 */
#include "core/vision/onvif/onvif_media.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/logging/logging.hpp"

namespace corvane::vision {
namespace {

const logging::Logger kLog{"corvane_core::vision::onvif"};

std::uint64_t area(const OnvifProfile& p) { return std::uint64_t{p.width} * std::uint64_t{p.height}; }

// Largest and smallest picture of a non-empty group; the earlier profile wins among equals.
ChannelStreams pick_main_and_sub(const std::vector<ProfileStream>& group) {
  // front() needs at least one entry, and group_by_source_token makes no empty group. A lone
  // profile serves as both main and sub; 640x480, 1920x1080, 1920x1080 gives the second as main
  // and the first as sub.
  const ProfileStream* main = &group.front();
  const ProfileStream* sub = &group.front();
  for (const ProfileStream& s : group) {
    if (area(s.profile) > area(main->profile)) main = &s;
    if (area(s.profile) < area(sub->profile)) sub = &s;
  }
  return {*main, *sub};
}

// The number the trimmed token ends with; none without trailing digits or past 64 bits.
std::optional<std::int64_t> trailing_number(std::string_view token) {
  token = text::trim_ascii_space(token);
  // Walks back over the digits: "ch12 " gives 12, "src_007" gives 7, "12a" gives none.
  std::size_t begin = token.size();
  while (begin > 0 && token[begin - 1] >= '0' && token[begin - 1] <= '9') --begin;
  if (begin == token.size()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : token.substr(begin)) {
    const int digit = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. It lets through
    // exactly the values for which value * 10 + digit still fits.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The token is the device's own text and may hold & or <, so it is escaped on its way back in.
std::string get_stream_uri_body(std::string_view token) {
  return fmt::format(
      "<trt:GetStreamUri xmlns:trt=\"{0}\"><trt:StreamSetup><tt:Stream xmlns:tt=\"{1}\">RTP-Unicast</tt:Stream>"
      "<tt:Transport xmlns:tt=\"{1}\"><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
      "<trt:ProfileToken>{2}</trt:ProfileToken></trt:GetStreamUri>",
      kMediaNs, kSchemaNs, xml_escape(token));
}

}  // namespace

std::string normalize_onvif_base(std::string_view text) {
  text = text::trim_trailing_slashes(text::trim_ascii_space(text));
  if (text.find("://") != std::string_view::npos) return std::string(text);
  return fmt::format("http://{}", text);
}

std::optional<std::string> onvif_base_url(const capture::VisionSourceEntry& source) {
  if (source.nvr_host && !text::trim_ascii_space(*source.nvr_host).empty())
    return normalize_onvif_base(*source.nvr_host);
  std::string_view ref = text::trim_ascii_space(source.source_ref);
  if (ref.empty()) return std::nullopt;
  if (const auto scheme = ref.find("://"); scheme != std::string_view::npos) {
    ref = ref.substr(scheme + 3);
    if (const auto again = ref.find("://"); again != std::string_view::npos) ref = ref.substr(0, again);
  }
  // The path goes first, then everything up to the last @, so that a password holding an @ is
  // dropped whole: name:a@b@cam/live becomes cam. The base address then carries no login.
  ref = ref.substr(0, ref.find('/'));
  if (const auto at = ref.rfind('@'); at != std::string_view::npos) ref = ref.substr(at + 1);
  if (ref.empty()) return std::nullopt;
  return fmt::format("http://{}", ref);
}

// Groups keep the order of first appearance, which later becomes the channel number: tokens A, B,
// A give {A, A} and {B}. Blank tokens all fall into one group. The keys are trimmed views into
// `streams`, so they must not outlive it.
std::vector<std::vector<ProfileStream>> group_by_source_token(const std::vector<ProfileStream>& streams) {
  std::vector<std::string_view> keys;
  std::vector<std::vector<ProfileStream>> groups;
  for (const ProfileStream& s : streams) {
    const std::string_view key = text::trim_ascii_space(s.profile.source_token);
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != key) ++i;
    if (i == keys.size()) {
      keys.push_back(key);
      groups.emplace_back();
    }
    groups[i].push_back(s);
  }
  return groups;
}

std::vector<OnvifChannel> build_onvif_channels(const std::vector<ProfileStream>& streams) {
  const auto groups = group_by_source_token(streams);
  const std::size_t n = groups.size();
  std::vector<std::optional<std::int64_t>> numbers;
  numbers.reserve(n);
  for (const auto& group : groups) numbers.push_back(trailing_number(group.front().profile.source_token));

  // These flags ask whether the tokens' own numbers back up the positions, counted from 0 or from
  // 1. A run needs every group to fit; evidence needs just one.
  bool any_number = false, all_numbers = true, zero_run = true, one_run = true;
  bool zero_evidence = false, one_evidence = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto position = static_cast<std::int64_t>(i);
    if (!numbers[i]) {
      all_numbers = false;
      zero_run = one_run = false;
      continue;
    }
    any_number = true;
    if (*numbers[i] != position) zero_run = false;
    if (*numbers[i] != position + 1) one_run = false;
    if (*numbers[i] == position) zero_evidence = true;
    if (*numbers[i] == position + 1) one_evidence = true;
  }
  // Without a single number nothing contradicts the order, so it is taken as confirmed. A mix of
  // numbered and unnumbered tokens is not.
  const bool all_confirmed = !any_number || (all_numbers && (zero_run || one_run));

  std::vector<OnvifChannel> channels;
  channels.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& group = groups[i];
    const ChannelStreams pick = pick_main_and_sub(group);
    bool confirmed = all_confirmed;
    // No full run, but just one way of counting has support, so each channel is judged alone.
    // Numbers 1, 2, 4 support counting from 1: positions 0 and 1 are confirmed, position 2
    // (expected 3) is inferred. Numbers 0, 2 support both ways, so nothing is confirmed.
    if (!all_confirmed && zero_evidence != one_evidence) {
      const std::int64_t offset = one_evidence ? 1 : 0;
      confirmed = numbers[i] && *numbers[i] == static_cast<std::int64_t>(i) + offset;
    }
    OnvifChannel channel;
    if (!text::trim_ascii_space(pick.main.profile.name).empty()) {
      channel.name = pick.main.profile.name;
    } else {
      // The main profile's name is blank: borrow the first usable one in the group, or leave the
      // name empty if there is none.
      for (const ProfileStream& s : group) {
        if (!text::trim_ascii_space(s.profile.name).empty()) {
          channel.name = s.profile.name;
          break;
        }
      }
    }
    channel.main_uri = pick.main.uri;
    channel.main_encoding = pick.main.profile.encoding;
    channel.main_width = pick.main.profile.width;
    channel.main_height = pick.main.profile.height;
    channel.sub_uri = pick.sub.uri;
    channel.sub_encoding = pick.sub.profile.encoding;
    channel.sub_width = pick.sub.profile.width;
    channel.sub_height = pick.sub.profile.height;
    channel.channel_index = static_cast<std::int32_t>(i);
    channel.index_inferred = !confirmed;
    channels.push_back(std::move(channel));
  }
  return channels;
}

std::expected<ChannelStreams, std::string> select_channel_streams(const std::vector<ProfileStream>& streams,
                                                                  std::optional<std::int32_t> channel_no) {
  if (streams.empty()) return std::unexpected(std::string(kNoChannelsText));
  const std::int32_t channel = channel_no.value_or(0);
  if (channel < 0) {
    return std::unexpected(fmt::format("登记的通道号 {} 不对：通道号不能是负数，请改成 0 或正整数后重新登记", channel));
  }
  // Blank tokens would merge separate cameras into one group and shift the positions after it, so
  // a channel above 0 is refused rather than guessed. Channel 0 goes ahead.
  if (channel > 0) {
    for (const ProfileStream& s : streams) {
      if (text::trim_ascii_space(s.profile.source_token).empty())
        return std::unexpected(std::string(kMissingSourceTokenText));
    }
  }
  const auto groups = group_by_source_token(streams);
  const std::size_t n = groups.size();
  const auto c = static_cast<std::size_t>(channel);
  // Out of range is an error, with no fallback to another channel. `streams` is not empty, so `n`
  // is at least 1 and n - 1 below cannot wrap.
  if (c < n) return pick_main_and_sub(groups[c]);
  if (n == 1) {
    return std::unexpected(fmt::format(
        "登记的是第 {0} 通道，但设备只枚举到 1 个视频源，无法确认它就是第 {0} 通道，已拒绝使用其它通道的画面——请核对登记的通道号",
        c));
  }
  return std::unexpected(fmt::format(
      "登记的是第 {} 通道，但设备只枚举到 {} 个通道（编号 0 到 {}），通道号超出范围——请核对登记的通道号", c, n, n - 1));
}

boost::asio::awaitable<OnvifResult<OnvifEnumeration>> enumerate_onvif_streams(
    std::string base, std::optional<CameraCredentials> credentials, OnvifRequestOptions options) {
  const std::string url = onvif_media_service_url(base);
  const std::string profiles_body = fmt::format("<trt:GetProfiles xmlns:trt=\"{}\"/>", kMediaNs);
  auto answer = co_await soap_post(url, soap_request(profiles_body, credentials, options), options);
  if (!answer) co_return std::unexpected(answer.error());

  const std::vector<OnvifProfile> profiles = parse_onvif_profiles(*answer);
  OnvifEnumeration result;
  // Counts every parsed profile, also the ones skipped below, so that a caller can tell a device
  // without profiles from one that gave no address.
  result.profile_count = profiles.size();
  for (const OnvifProfile& profile : profiles) {
    // A fresh header per request: each has its own nonce and time.
    std::string envelope = soap_request(get_stream_uri_body(profile.token), credentials, options);
    auto stream = co_await soap_post_text(url, std::move(envelope), options);
    std::optional<std::string_view> uri;
    if (stream) uri = element_text(*stream, "Uri");
    if (!stream || !uri) {
      kLog.warn("vision onvif: profile {} 取流地址失败，跳过：{}", profile.token,
                stream ? std::string(kNoStreamUriText) : stream.error());
      continue;
    }
    // Unescaped first, so that the user info is cut from the real address and not from its XML
    // form.
    result.streams.push_back({profile, strip_uri_userinfo(xml_unescape(*uri))});
  }
  co_return result;
}

boost::asio::awaitable<std::expected<std::vector<OnvifChannel>, OnvifProfilesError>> resolve_onvif_profiles(
    std::string base, std::optional<CameraCredentials> credentials, OnvifRequestOptions options) {
  auto enumeration = co_await enumerate_onvif_streams(std::move(base), std::move(credentials), std::move(options));
  if (!enumeration) co_return std::unexpected(OnvifProfilesError{enumeration.error()});
  // No profiles is a valid, empty answer; profiles without a single address are an error with its
  // own flag.
  if (enumeration->profile_count == 0) co_return std::vector<OnvifChannel>{};
  if (enumeration->streams.empty()) {
    co_return std::unexpected(
        OnvifProfilesError{OnvifError::other(std::string(kNoStreamUriCode)), /*no_stream_address=*/true});
  }
  co_return build_onvif_channels(enumeration->streams);
}

boost::asio::awaitable<std::expected<SourceStreams, SourceStreamsError>> resolve_source_streams(
    capture::VisionSourceEntry source, std::shared_ptr<OnvifResolutionCache> cache, OnvifRequestOptions options) {
  using Kind = SourceStreamsError::Kind;
  const auto base = onvif_base_url(source);
  if (!base) {
    co_return std::unexpected(
        SourceStreamsError{Kind::kNoBaseAddress, OnvifError::other(std::string(kNoOnvifBaseText))});
  }
  auto enumeration = co_await enumerate_onvif_streams(*base, source.credentials, std::move(options));
  if (!enumeration) co_return std::unexpected(SourceStreamsError{Kind::kProfilesFailed, enumeration.error()});
  if (enumeration->streams.empty()) {
    co_return std::unexpected(
        SourceStreamsError{Kind::kNoStreamAddress, OnvifError::other(std::string(kNoChannelsText))});
  }
  auto picked = select_channel_streams(enumeration->streams, source.channel_no);
  if (!picked) co_return std::unexpected(SourceStreamsError{Kind::kChannelRefused, OnvifError::other(picked.error())});

  const capture::CredentialScope scope = capture::credential_scope(source);
  // Only a warning: the address is still returned and, given a cache, stored. When both roles
  // share one address it is reported once, for main.
  for (const ProfileStream* stream : {&picked->main, &picked->sub}) {
    if (!source.credentials || scope.allows(stream->uri)) continue;
    if (stream == &picked->sub && picked->sub.uri == picked->main.uri) continue;
    // The device's text stays out of the line: only which camera and which stream.
    kLog.warn("vision onvif: 源 {} 的 {} 码流地址指向设备以外、也未登记的主机，拉流不带登录信息（{}）", source.id,
              stream == &picked->main ? "main" : "sub", kForeignStreamHostCode);
  }

  // Reached only once a channel was chosen, so a failed attempt leaves the cache as it was. This
  // must stay ahead of the return, which moves `picked` away while main and sub refer into it.
  if (cache) {
    const OnvifProfile& main = picked->main.profile;
    const OnvifProfile& sub = picked->sub.profile;
    store_resolved_stream(*cache, source.id, StreamRole::kMain, picked->main.uri, main.encoding, main.width,
                          main.height);
    store_resolved_stream(*cache, source.id, StreamRole::kSub, picked->sub.uri, sub.encoding, sub.width, sub.height);
  }
  co_return SourceStreams{*std::move(picked), enumeration->streams.size()};
}

}  // namespace corvane::vision
