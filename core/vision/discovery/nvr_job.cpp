/*
 * Lists a recorder's channels over ONVIF, checks their streams group by group and posts one record
 * per channel. run_nvr_enumeration_job holds control: the enumeration phase only returns how it
 * ended, and the job turns that into a failure write, a fence reconciliation or the channel list.
 * From then on a channel is known by its position in that list, which ties together slots, pending
 * groups, check results and final records. Checkpoints between the steps double as permission to
 * go on, since one that is not accepted ends the job. A clock reading taken at the start limits
 * when the last group may begin.
 */
#include "core/vision/discovery/nvr_job.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/hub/hub_state.hpp"
#include "core/runtime/join_all.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/run_on.hpp"
#include "core/vision/discovery/owned_task.hpp"
#include "core/vision/ingest/vision_source.hpp"

namespace corvane::vision::discovery {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kEnumerating = "enumerating";
constexpr const char* kProbing = "probing";

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// "probed" counts finished checks only, so it can stay below "channels_found" even in the final
// result.
json progress_value(std::size_t found, std::size_t probed) {
  return json{{"channels_found", found}, {"probed", probed}};
}

// Stands in for a check that never ran. Its code kNotProbed is what makes nvr_line_hint pass over
// the entry.
ChannelStreamCheck skipped(unsigned index, ChannelSkipReason reason) {
  return ChannelStreamCheck{index, std::nullopt, std::nullopt, false, reason, ChannelStreamCode::kNotProbed};
}

// How the enumeration phase ended.
struct EnumWatchdog {};
// A tag for the phase's result, distinct from the HeartbeatVerdict enumerator of the same name
// that leads to it.
struct FenceConfirmed {};
using PhaseEnd = std::variant<OnvifProbeResult, EnumWatchdog, FenceConfirmed>;

// Runs on a strand of its own (the race's branches and the probe task share it).
asio::awaitable<PhaseEnd> enumeration_phase(std::shared_ptr<hub::HubState> state, ClaimedNvrJob job,
                                            RecorderProbe probe, std::vector<IpAddress> addresses,
                                            std::optional<std::uint16_t> port, CameraCredentials credentials,
                                            NvrJobTimings timings) {
  const auto strand = co_await asio::this_coro::executor;
  const auto slot = start_owned_task(strand, probe(std::move(addresses), port, std::move(credentials)));
  // Constructed right after the start, so that every later way out, including the watchdog, a
  // confirmed fence and the abort exception, runs its destructor.
  OwnedTaskGuard guard(slot, strand);

  // Set once, outside the loop, so the budget covers the whole phase and not one round. With the
  // default 45 s and 20 s and quick replies, heartbeats go out at about 20 s and 40 s and the
  // watchdog fires at 45 s.
  asio::steady_timer deadline(strand, timings.enum_budget);
  // The first tick is taken at once: the first heartbeat falls one interval after the start.
  asio::steady_timer interval(strand, timings.heartbeat_interval);
  // Lives across rounds because a fence is confirmed from several heartbeats together, not from
  // one.
  unsigned fence_streak = 0;
  for (;;) {
    // Looked at before each wait, so a probe that ended while a heartbeat was being sent is still
    // taken, even if the deadline has passed meanwhile.
    if (slot->done) {
      if (slot->result) co_return std::move(*slot->result);
      // A probe that threw reached no endpoint.
      co_return OnvifProbeResult(
          std::unexpected(NvrJobFailure{NvrFailureReason::NvrUnreachable, FailureDetail{.stage = "enumerate"}}));
    }
    const auto woke =
        co_await runtime::race(slot->wait_finished(), deadline.async_wait(kNoThrow), interval.async_wait(kNoThrow));
    // Without this check an abandoned job would read the race's index as a real event and could go
    // on to write a heartbeat or a watchdog failure.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (woke.index() == 0) continue;  // the probe ended; read at the top
    if (woke.index() == 1) co_return EnumWatchdog{};
    // Rearmed before the post, so the interval counts from the tick and not from the reply: after
    // a reply that took 3 s, the next heartbeat is 17 s away.
    interval.expires_after(timings.heartbeat_interval);
    const auto beat =
        co_await post_nvr_job_progress(state, job.id, job.attempt_token, kEnumerating, progress_value(0, 0));
    if (apply_heartbeat(beat, fence_streak, job, kEnumerating) == HeartbeatVerdict::FenceConfirmed) {
      co_return FenceConfirmed{};
    }
  }
}

// The checks of one group at once, each on its own copies. They share the group's strand, as they
// shared the job's before.
asio::awaitable<std::vector<ChannelStreamCheck>> check_group(const std::vector<OnvifChannel>& channels,
                                                             const std::vector<std::size_t>& group,
                                                             const CameraCredentials& credentials,
                                                             const capture::CredentialScope& scope,
                                                             const std::vector<LocalNet>& nets,
                                                             const ChannelCheckTools& tools) {
  // An awaitable does not start until it is awaited, so nothing runs while this list is filled;
  // join_all starts the checks together.
  std::vector<asio::awaitable<ChannelStreamCheck>> checks;
  checks.reserve(group.size());
  for (const std::size_t i : group) {
    checks.push_back(check_channel_streams(channels[i], credentials, scope, nets, static_cast<unsigned>(i), tools));
  }
  auto joined = co_await runtime::join_all(std::move(checks), runtime::JoinMembers::shared_strand);
  // One check that threw makes the whole group throw, with the first error in group order; the
  // values of the others are then dropped.
  for (const auto& error : joined.errors) {
    if (error) std::rethrow_exception(error);
  }
  co_return std::move(joined.values);
}

}  // namespace

// Zero is a valid number: 0 gives 0, while -1 gives none. A channel without a number is not
// checked, but still gets its record.
std::optional<std::int32_t> channel_number(const OnvifChannel& channel) {
  if (channel.channel_index < 0) return std::nullopt;
  return channel.channel_index;
}

// Timeout, not_probed, timeout, timeout gives three checked channels with one common code and so
// "rtsp_unreachable_suspected". One no_stream among them ends the search with no hint.
std::optional<std::string_view> nvr_line_hint(const std::vector<ChannelStreamCheck>& slots) {
  std::optional<ChannelStreamCode> common;
  std::size_t checked = 0;
  for (const auto& slot : slots) {
    if (slot.code == ChannelStreamCode::kNotProbed) continue;
    if (common && *common != slot.code) return std::nullopt;
    common = slot.code;
    ++checked;
  }
  // Also protects the dereference below: with nothing checked, `common` is empty.
  if (checked < 3) return std::nullopt;
  switch (*common) {
    case ChannelStreamCode::kAuthFailed: return "rtsp_auth_failed_all_channels";
    case ChannelStreamCode::kNoStream: return "no_stream_all_channels";
    case ChannelStreamCode::kTimeout: return "rtsp_unreachable_suspected";
    default: return std::nullopt;
  }
}

asio::awaitable<NvrJobOutcome> run_nvr_enumeration_job(std::shared_ptr<hub::HubState> state, ClaimedNvrJob job,
                                                       std::vector<LocalNet> nets,
                                                       std::optional<config::CameraLogin> credentials,
                                                       bool recorder_busy, NvrJobTools tools, NvrJobTimings timings) {
  const auto clock = state->clock_ptr();
  // Taken before resolution and enumeration, so their time counts against the job budget. If they
  // use 45 s of the default 600 s, about 555 s remain for starting channel groups.
  const MonoTime start = clock->mono_now();
  if (!tools.prober) tools.prober = std::make_shared<FfprobeStreamProber>();
  if (!tools.resolver) tools.resolver = std::make_shared<SystemHostResolver>();
  if (!tools.probe) {
    // Captures copies, not `tools` itself, because the probe runs later as a task. Inside the
    // lambda `timings` means the probe's timings and hides the job's parameter of that name.
    tools.probe = [clock, nets, timings = tools.probe_timings](
                      std::vector<IpAddress> addresses, std::optional<std::uint16_t> port, CameraCredentials login) {
      return probe_onvif_device(std::move(addresses), port, std::move(login),
                                OnvifProbeTools{.clock = clock, .timings = timings, .nets = nets});
    };
  }
  // Captures by reference, so the returned task must be awaited while this coroutine's frame is
  // alive, as each use here does at once.
  const auto fail = [&](NvrFailureReason reason, std::string stage, std::optional<std::string> code) {
    return finish_job_failed(state, job, NvrJobFailure{reason, FailureDetail{.stage = std::move(stage), .code = code}});
  };

  // Only an adapter that lists recorder channels can serve the job; file replay never.
  const auto adapter = source_adapter_for(job.adapter_code.value_or(std::string(kGenericOnvifRtspCode)), false);
  if (!adapter || !adapter->capabilities().channel_enumeration) {
    co_return co_await fail(NvrFailureReason::EnumUnsupported, "adapter", "adapter_no_channel_enum");
  }
  // This and the adapter check come before any checkpoint, so such a job gets its failure without
  // a progress write first.
  if (!credentials) co_return co_await fail(NvrFailureReason::CredentialMissing, "credentials", std::nullopt);
  const CameraCredentials login{credentials->username, credentials->password};

  const HostPort target = split_host_port(job.nvr_host.value_or(""));
  auto addresses =
      co_await resolve_in_scope_addresses(target.host, nets, tools.resolver, tools.probe_timings.lookup_limit);
  // Decided before the probe or a channel check starts, so neither of them runs against a host
  // outside the scope.
  if (!addresses) co_return co_await fail(NvrFailureReason::HostOutOfScope, "scope", std::nullopt);
  // The login may go to the host as configured and to the addresses the ONVIF requests go to.
  capture::CredentialScope credential_scope;
  credential_scope.allow(target.host);
  // Has to come before the enumeration call, which moves the list away.
  for (const IpAddress& address : *addresses) credential_scope.allow(address.text());

  // The probe starts only after this write is accepted, so an attempt that is already fenced does
  // not reach the recorder.
  const auto first = co_await write_checkpoint(state, job, kEnumerating, progress_value(0, 0),
                                               timings.checkpoint_retry_wait, timings.checkpoint_attempts);
  if (!first.accepted) co_return co_await reconcile_fenced_attempt(state, job, kEnumerating, first.transient);

  auto phase = co_await runtime::on_own_strand(
      enumeration_phase(state, job, tools.probe, std::move(*addresses), target.port, login, timings));
  // The failure is written here, after the phase has returned and its guard and timers are gone.
  if (std::holds_alternative<EnumWatchdog>(phase)) {
    co_return co_await fail(NvrFailureReason::NvrUnreachable, "enumerate", "enum_watchdog_timeout");
  }
  if (std::holds_alternative<FenceConfirmed>(phase)) {
    co_return co_await reconcile_fenced_attempt(state, job, kEnumerating, false);
  }
  auto probed = std::get<OnvifProbeResult>(std::move(phase));
  // The probe's own reason, stage and tried ports are passed on unchanged.
  if (!probed) co_return co_await finish_job_failed(state, job, std::move(probed.error()));
  const std::vector<OnvifChannel> channels = std::move(*probed);
  const std::size_t found = channels.size();

  const auto checkpoint = [&](std::size_t done) {
    return write_checkpoint(state, job, kProbing, progress_value(found, done), timings.checkpoint_retry_wait,
                            timings.checkpoint_attempts);
  };
  // Written even when no channels were found; it moves the job to the "probing" stage.
  if (const auto c = co_await checkpoint(0); !c.accepted) {
    co_return co_await reconcile_fenced_attempt(state, job, kProbing, c.transient);
  }

  const MonoTime channel_deadline = start + timings.job_budget;
  std::vector<std::optional<ChannelStreamCheck>> slots(found);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < found; ++i) {
    // The cap goes by position and is tested first. Of 130 channels, positions 128 and 129 are
    // capped, whether or not they have a number and whether or not earlier ones were skipped.
    if (i >= kMaxCheckedChannels) {
      slots[i] = skipped(static_cast<unsigned>(i), ChannelSkipReason::kChannelCap);
    } else if (!channel_number(channels[i])) {
      slots[i] = skipped(static_cast<unsigned>(i), ChannelSkipReason::kMappingAmbiguous);
    } else {
      pending.push_back(i);
    }
  }
  const std::size_t group_size = recorder_busy ? kBusyChannelGroup : kChannelGroup;
  const ChannelCheckTools check_tools{tools.prober, tools.resolver, clock, tools.probe_timings};
  std::size_t done = 0;
  for (std::size_t next = 0; next < pending.size(); next += group_size) {
    // Tested only between groups: a group that has started is not cut short by this deadline. The
    // claimer's watchdog, 60 s later by default, leaves room for it to finish.
    if (clock->mono_now() >= channel_deadline) break;
    const std::vector<std::size_t> group(
        pending.begin() + static_cast<std::ptrdiff_t>(next),
        pending.begin() + static_cast<std::ptrdiff_t>(std::min(next + group_size, pending.size())));
    auto results = co_await check_group(channels, group, login, credential_scope, nets, check_tools);
    // Result k belongs to the channel at position group[k], which differs from k once a channel
    // was skipped or a group has passed.
    for (std::size_t k = 0; k < group.size(); ++k) slots[group[k]] = std::move(results[k]);
    done += group.size();
    // Saves the count after each group and also notices a fence, so no further group starts for an
    // attempt that has lost its claim.
    if (const auto c = co_await checkpoint(done); !c.accepted) {
      co_return co_await reconcile_fenced_attempt(state, job, kProbing, c.transient);
    }
  }

  std::vector<ChannelStreamCheck> filled;
  filled.reserve(found);
  for (std::size_t i = 0; i < found; ++i) {
    // A slot still empty here belongs to a group that never started because the deadline had
    // passed.
    filled.push_back(slots[i] ? std::move(*slots[i]) : skipped(static_cast<unsigned>(i), ChannelSkipReason::kDeadline));
  }
  json records = json::array();
  for (std::size_t i = 0; i < found; ++i) {
    // Names, numbers and checks are joined by position, which holds because `filled` has exactly
    // one entry per channel.
    const ProbedChannel channel{channels[i].name, channel_number(channels[i]), channels[i].index_inferred};
    records.push_back(json(channel_probe_json(channel, filled[i], *clock)));
  }
  json result{{"channels", std::move(records)}, {"progress", progress_value(found, done)}};
  if (const auto hint = nvr_line_hint(filled)) result["line_hint"] = std::string(*hint);
  const auto written = co_await post_nvr_job_final(state, job.id, job.attempt_token, result);
  // Succeeded needs a confirmed write; a refusal and a failed post both end as Fenced.
  co_return written && *written ? NvrJobOutcome::Succeeded : NvrJobOutcome::Fenced;
}

}  // namespace corvane::vision::discovery
