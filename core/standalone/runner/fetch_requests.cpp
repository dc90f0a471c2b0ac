/*
 * Takes queued rows from the cloud table through claim, cut and write-back, one row after another.
 * serve_fetch_requests lists the rows, serve_request decides whether a row is due and claims it,
 * and cut_and_report runs the command and patches the outcome. The cycle's fetch-job store links
 * one pass to the next: failures go in under the row's fingerprint, and fetch_job_due is asked
 * with the same fingerprint before a row is tried again. A body handed to record_fetch_job_failure
 * is a final write that did not get through; nullopt means no such write is owed.
 */
#include "core/standalone/runner/fetch_requests.hpp"

#include <optional>
#include <utility>

#include "core/base/instant.hpp"
#include "core/net/url.hpp"
#include "core/standalone/files/standalone_digests.hpp"

namespace corvane::standalone {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A text that does not parse counts as a missing one, so a malformed expiry leads to the refusal
// and a malformed range end to the segment's own bounds.
std::optional<WallTime> time_member(const json& row, std::string_view name) {
  const std::optional<std::string> text = text_member(row, name);
  if (!text) return std::nullopt;
  Result<WallTime> parsed = parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// An update whose filter matched nothing is still a successful call, just with an empty array, so
// a reply without an error does not yet prove that the row was changed.
bool non_empty_array(const json& reply) { return reply.is_array() && !reply.empty(); }

asio::awaitable<Result<json>> patch_request(const RunnerCycle& cycle, std::string query, json body) {
  co_return co_await standalone_rest_call(cycle.rest(), "PATCH", std::string(kFetchRequestsTable), std::move(query),
                                          std::move(body), std::string(kReturnRepresentation));
}

// The id comes from the row and is percent-encoded so that it cannot add conditions to the query.
std::string id_query(std::string_view job_id) { return "?id=eq." + net::percent_encode(job_id); }
// The extra condition turns the update into a compare-and-set: "?id=eq.7&status=eq.queued" changes
// row 7 while it is still queued and matches nothing afterwards.
std::string queued_query(std::string_view job_id) { return id_query(job_id) + "&status=eq.queued"; }

// What a claimed request needs besides its row.
struct Claimed {
  std::string job_id;
  std::string fingerprint;
  std::string segment_local_id;
  // Both range ends are placeholders until the claim has succeeded; serve_request fills them
  // before cut_and_report reads them.
  WallTime range_start{};
  WallTime range_end{};
  WallTime expires_at{};
};

// Moves the row straight from queued to failed without claiming it, so the conditional query is
// needed here as well.
asio::awaitable<void> refuse_without_expiry(RunnerCycle& cycle, const std::string& job_id,
                                            const std::string& fingerprint) {
  const json body{
      {"status", "failed"}, {"error", kMissingExpiry}, {"completed_at", runner_time_text(cycle.clock().wall_now())}};
  Result<json> reply = co_await patch_request(cycle, queued_query(job_id), body);
  if (!reply) {
    cycle.audit("fetch_writeback_failed", json{{"job_id", job_id}, {"error", reply.error().text}});
    // The body goes along with its original completed_at, so a later retry reports when the
    // refusal happened.
    record_fetch_job_failure(cycle.fetch_jobs, job_id, fingerprint, reply.error().text, body, cycle.clock().wall_now());
    co_return;
  }
  // Any other reply: the request was no longer queued.
  if (!non_empty_array(*reply)) co_return;
  cycle.audit("fetch_failed_missing_expires", json{{"job_id", job_id}});
  record_fetch_job_failure(cycle.fetch_jobs, job_id, fingerprint, kMissingExpiry, std::nullopt,
                           cycle.clock().wall_now());
}

// Expects a row already claimed. Its updates filter by id alone, because the status is no longer
// "queued" and the conditional query would match nothing.
asio::awaitable<void> cut_and_report(RunnerCycle& cycle, const Claimed& request,
                                     std::optional<std::string> given_token) {
  // Settled before the token is moved out; it later decides whether the token has to be written
  // back.
  const bool made_here = !given_token;
  const std::string token = made_here ? new_lan_access_token() : std::move(*given_token);
  const json command{{"type", "retrieval.request"},
                     {"job_id", request.job_id},
                     {"segment_local_id", request.segment_local_id},
                     {"range_start", runner_time_text(request.range_start)},
                     {"range_end", runner_time_text(request.range_end)},
                     {"expires_at", runner_time_text(request.expires_at)},
                     {"request_token", token}};
  Result<json> outcome = co_await handle_standalone_command(command, cycle.commands);
  if (outcome) {
    // One clock reading serves both completed_at and lan_token_issued_at, so the two agree.
    const WallTime now = cycle.clock().wall_now();
    // The digest becomes JSON null when the outcome is no object or lacks the member; the row is
    // still reported as ready.
    json body{{"status", "ready"},
              {"copy_sha256", outcome->is_object() ? outcome->value("copy_sha256", json()) : json()},
              {"expires_at", runner_time_text(request.expires_at)},
              {"completed_at", runner_time_text(now)}};
    if (made_here) {
      body["lan_access_token"] = token;
      body["lan_token_issued_at"] = runner_time_text(now);
    }
    // The body is passed as a copy, since a failed write hands the same body to the job store
    // below.
    Result<json> reply = co_await patch_request(cycle, id_query(request.job_id), body);
    if (reply) {
      // Success clears what earlier failures left in the store for this job.
      remove_fetch_job(cycle.fetch_jobs, request.job_id);
      co_return;
    }
    cycle.audit("fetch_writeback_failed",
                json{{"job_id", request.job_id}, {"phase", "ready"}, {"error", reply.error().text}});
    record_fetch_job_failure(cycle.fetch_jobs, request.job_id, request.fingerprint, reply.error().text, std::move(body),
                             cycle.clock().wall_now());
    co_return;
  }
  const std::string error = cut_error_text(outcome.error().text);
  json body{{"status", "failed"}, {"error", error}, {"completed_at", runner_time_text(cycle.clock().wall_now())}};
  Result<json> reply = co_await patch_request(cycle, id_query(request.job_id), body);
  if (reply) {
    // The entry stays as the record of the failure.
    record_fetch_job_failure(cycle.fetch_jobs, request.job_id, request.fingerprint, error, std::nullopt,
                             cycle.clock().wall_now());
    co_return;
  }
  cycle.audit("fetch_writeback_failed",
              json{{"job_id", request.job_id}, {"phase", "failed"}, {"error", reply.error().text}});
  record_fetch_job_failure(cycle.fetch_jobs, request.job_id, request.fingerprint, reply.error().text, std::move(body),
                           cycle.clock().wall_now());
}

// The local checks come first, so a row that is foreign or still pausing costs no network call.
asio::awaitable<void> serve_request(RunnerCycle& cycle, const json& row) {
  const std::optional<std::string> job_id = text_member(row, "id");
  if (!job_id || job_id->empty()) co_return;
  // A window without a local segment is someone else's business: no call, no record.
  const std::optional<std::string> window_id = text_member(row, "window_id");
  if (!window_id) co_return;
  const LocalSegment* segment = segment_of_window(cycle.index(), *window_id);
  if (segment == nullptr) co_return;
  // Built from the raw texts, with a missing member as an empty text, so a time that does not
  // parse still counts in the fingerprint.
  const std::string fingerprint = fetch_request_fingerprint(
      *window_id, text_member(row, "range_start").value_or(""), text_member(row, "range_end").value_or(""),
      text_member(row, "expires_at").value_or(""), text_member(row, "created_at").value_or(""));
  // Stands before the expiry check so that refusing a row without an expiry also respects the
  // pause after a failure.
  if (!fetch_job_due(cycle.fetch_jobs, *job_id, fingerprint, cycle.clock().wall_now())) co_return;

  const std::optional<WallTime> expires_at = time_member(row, "expires_at");
  if (!expires_at) {
    co_await refuse_without_expiry(cycle, *job_id, fingerprint);
    co_return;
  }
  // The segment's facts are copied before the first wait: the index is only lent to the cycle.
  Claimed request{*job_id, fingerprint, segment->hub_local_id, {}, {}, *expires_at};
  const WallTime segment_start = segment->started_at;
  const std::optional<WallTime> segment_end = segment->ended_at;

  // Claiming precedes the cut, so two parties that see the same queued row do not both start work
  // on it.
  Result<json> claim = co_await patch_request(cycle, queued_query(*job_id), json{{"status", "fetching"}});
  if (!claim) {
    cycle.audit("fetch_claim_failed", json{{"job_id", *job_id}, {"error", claim.error().text}});
    record_fetch_job_failure(cycle.fetch_jobs, *job_id, fingerprint, claim.error().text, std::nullopt,
                             cycle.clock().wall_now());
    co_return;
  }
  // No row back: another party changed it meanwhile.
  if (!non_empty_array(*claim)) co_return;

  // The row's range wins over the segment's bounds. For a segment from 10:00 to 10:30, a row with
  // just a start of 10:05 gives 10:05 to 10:30; if the segment has no end yet, the time after the
  // claim is used.
  request.range_start = time_member(row, "range_start").value_or(segment_start);
  request.range_end = time_member(row, "range_end").value_or(segment_end.value_or(cycle.clock().wall_now()));
  std::optional<std::string> given_token = text_member(row, "lan_access_token");
  // An unusable token is dropped rather than failing the request; cut_and_report then makes one
  // and writes it back.
  if (given_token && !usable_access_token(*given_token)) given_token.reset();
  co_await cut_and_report(cycle, request, std::move(given_token));
}

}  // namespace

// Upper-case digits are refused too: a token of 64 characters with a single 'A' in it fails.
bool usable_access_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

asio::awaitable<void> serve_fetch_requests(RunnerCycle& cycle, std::string hub_row_id) {
  Result<json> rows = co_await standalone_rest_call(
      cycle.rest(), "GET", std::string(kFetchRequestsTable),
      "?hub_id=eq." + net::percent_encode(hub_row_id) +
          "&status=eq.queued&order=created_at.asc&limit=20"
          "&select=id,window_id,range_start,range_end,expires_at,kind,created_at,lan_access_token");
  // A failed listing ends the pass without a record, as no job is known to charge it to.
  if (!rows || !rows->is_array()) co_return;
  // The rows stay in this frame while each call is awaited, which keeps the reference given to
  // serve_request valid.
  for (const json& row : *rows) co_await serve_request(cycle, row);
}

}  // namespace corvane::standalone
