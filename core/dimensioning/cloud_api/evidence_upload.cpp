/*
 * Moves evidence images to their signed upload slots and tells the hub API once they are there.
 * hand_off_evidence runs for a just accepted measurement: it decodes the images, tries a direct
 * upload and queues what did not get through. flush_evidence_queue later works through that queue,
 * and both paths share put_evidence_jpeg for the bytes and evidence_confirm for the receipt. An
 * image counts as delivered only after its confirmation, so until then its bytes stay in memory or
 * in the queue. The queue file is shared with other writers, which is why the flush reads it again
 * before writing.
 */
#include "core/dimensioning/cloud_api/evidence_upload.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/base/jsonl_queue.hpp"
#include "core/base/text.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::dimensioning {
namespace {

namespace dim = records::dim;

const logging::Logger kLog{"corvane_core::dimensioning::evidence_upload"};

// Nothing of a put's reply is used; a small cap keeps a chatty storage host from costing memory.
constexpr std::size_t kPutReplyBytes = 4096;

// Borrows the image: the EvidenceImageSet must outlive it. The pointer is set for each kind; an
// absent image is an empty optional behind it.
struct KindImage {
  std::string_view kind;
  const std::optional<std::string>* image;
};

std::array<KindImage, 3> kinds_of(const dim::EvidenceImageSet& images) {
  return {KindImage{"rgb", &images.rgb}, KindImage{"depth", &images.depth}, KindImage{"station", &images.station}};
}

// Writable counterpart of kinds_of; both must know the same kind names. An unknown kind gives
// null, which callers have to test.
std::optional<std::string>* slot_of(dim::EvidenceImageSet& images, std::string_view kind) {
  if (kind == "rgb") return &images.rgb;
  if (kind == "depth") return &images.depth;
  if (kind == "station") return &images.station;
  return nullptr;
}

// Standard base64 after trimming; leftover bits of a lenient encoder are dropped rather than
// losing the picture.
std::optional<std::string> decode_image(std::string_view text) {
  auto bytes = base64_decode(text::trim_white(text), Base64DecodeOptions{.ignore_leftover_bits = true});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The client's texts do not carry request URLs; this keeps it so should one ever quote it.
std::string without_url(std::string text, std::string_view url) {
  // An empty pattern matches at every position, so the loop below would insert "<url>" without
  // end.
  if (url.empty()) return text;
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
    text.replace(at, url.size(), "<url>");
  }
  return text;
}

// floor rounds towards the past on both sides of the epoch: 1.9 s gives 1 and -0.1 s gives -1.
std::int64_t unix_seconds(WallTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace

boost::asio::awaitable<Status> put_evidence_jpeg(std::string upload_url, std::string jpeg, DimRequestOptions options) {
  if (!net::http_client_ready()) co_return fail("HTTP 客户端初始化失败：libcurl 未能初始化");
  net::HttpRequest request;
  request.method = "PUT";
  // Copied, not moved: without_url still needs the URL if the request fails.
  request.url = upload_url;
  request.headers = {{"Content-Type", "image/jpeg"}};
  request.body = std::move(jpeg);
  request.total_timeout = options.total_timeout;
  request.max_body_bytes = kPutReplyBytes;
  // Only the status matters here, so a longer reply is cut instead of failing a put that went
  // through.
  request.cut_body_at_cap = true;
  request.follow_redirects = false;
  net::HttpResult result = co_await net::http_send(std::move(request));
  if (!result) {
    const net::HttpError& error = result.error();
    // A status that came before the body broke off still tells how the put went.
    if (!error.head_arrived) co_return fail("证据图直传失败（网络）：" + without_url(error.text, upload_url));
    // A 200 whose reply body broke off counts as stored, a 403 as refused. Redirect statuses also
    // land here as refusals, since they are not followed.
    if (error.status < 200 || error.status > 299) {
      co_return failf("证据图直传被拒（HTTP {}）", net::status_display(error.status));
    }
    co_return ok();
  }
  if (result->status < 200 || result->status > 299) {
    co_return failf("证据图直传被拒（HTTP {}）", net::status_display(result->status));
  }
  co_return ok();
}

// Uses the measurements endpoint, so it needs the same base, token and `ok` reply as a
// measurement. The reply's `data` is dropped.
boost::asio::awaitable<std::expected<void, DimUploadError>> evidence_confirm(const config::HubConfig& config,
                                                                             std::string client_ref,
                                                                             DimRequestOptions options) {
  nlohmann::json body = nlohmann::json::object();
  body["client_ref"] = std::move(client_ref);
  body["evidence_confirm"] = true;
  auto posted = co_await upload_measurement_queue(config, std::move(body), options);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  co_return std::expected<void, DimUploadError>{};
}

// Example: rgb goes up, depth has no slot and the station put fails. Pending is then depth,
// station; if the confirmation of rgb fails too, it becomes depth, station, rgb and uploaded is
// empty.
boost::asio::awaitable<EvidenceUploadOutcome> upload_evidence_queue(const config::HubConfig& config,
                                                                    std::string client_ref,
                                                                    const dim::EvidenceImageSet& images,
                                                                    std::vector<dim::EvidenceUploadSlot> slots,
                                                                    DimRequestOptions options) {
  EvidenceUploadOutcome outcome;
  for (const auto& [kind, image] : kinds_of(images)) {
    if (!*image) continue;
    const auto slot = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.kind == kind; });
    if (slot == slots.end()) {
      kLog.warn("证据图 {} 未拿到云端上传槽，入队后补（client_ref={}）", kind, client_ref);
      outcome.pending.emplace_back(kind);
      continue;
    }
    // The JPEG is copied because the caller still needs the bytes should this kind end up pending.
    const Status put = co_await put_evidence_jpeg(slot->upload_url, **image, options);
    if (put) {
      outcome.uploaded.emplace_back(kind);
    } else {
      kLog.warn("证据图 {} 直传失败，入队后补（client_ref={}）：{}", kind, client_ref, put.error().text);
      outcome.pending.emplace_back(kind);
    }
  }
  if (!outcome.uploaded.empty()) {
    auto confirmed = co_await evidence_confirm(config, client_ref, options);
    if (!confirmed) {
      kLog.warn("证据确认回执失败，已传图按 pending 留队重传（client_ref={}）：{}", client_ref,
                confirmed.error().message);
      for (auto& kind : outcome.uploaded) outcome.pending.push_back(std::move(kind));
      // The strings were moved from, so the emptied elements must not stay in the outcome.
      outcome.uploaded.clear();
    }
  }
  co_return outcome;
}

boost::asio::awaitable<void> hand_off_evidence(const config::HubConfig& config,
                                               std::filesystem::path evidence_queue_file, std::string client_ref,
                                               const dim::EvidenceJpegsB64& evidence, const nlohmann::json& data,
                                               const Clock& clock, DimRequestOptions options) {
  dim::EvidenceImageSet images;
  if (evidence.rgb) images.rgb = decode_image(*evidence.rgb);
  if (evidence.depth) images.depth = decode_image(*evidence.depth);
  if (evidence.station) images.station = decode_image(*evidence.station);
  // Without a decoded image there is nothing to put, confirm or queue.
  if (!images.rgb && !images.depth && !images.station) co_return;

  const std::vector<dim::EvidenceUploadSlot> slots = dim::evidence_uploads_of(data);
  const EvidenceUploadOutcome outcome = co_await upload_evidence_queue(config, client_ref, images, slots, options);
  if (outcome.pending.empty()) co_return;

  dim::EvidenceImageSet pending;
  // The upload has finished borrowing `images`, so the pending ones can now be moved out.
  // Delivered kinds stay behind and are not queued again.
  for (const auto& kind : outcome.pending) {
    if (auto* from = slot_of(images, kind)) *slot_of(pending, kind) = std::move(*from);
  }
  // One clock reading serves both the text time and the seconds, so the two cannot disagree.
  const WallTime now = clock.wall_now();
  auto entry =
      dim::build_evidence_entry(client_ref, pending, slots, format_rfc3339(now, TimeForm::kOffset), unix_seconds(now));
  if (!entry) co_return;
  const Status queued =
      co_await runtime::run_blocking([&] { return dim::enqueue_evidence(evidence_queue_file, *entry); });
  if (queued) co_return;
  kLog.error("证据入队失败（图暂随死信留痕）：{}", queued.error().text);
  // The measurement leaves its queue all the same: the dead letter is where its images survive. A
  // failed dead letter logs itself and has nowhere further to go.
  (void)co_await runtime::run_blocking(
      [&] { return dim::dead_letter_evidence(evidence_queue_file, *entry, queued.error().text); });
}

// Works in three steps: read the queue under its mutex, do the requests without it, then read
// again under the mutex and merge. `keep` collects the entries to write back, with their updated
// `uploaded` flags.
boost::asio::awaitable<void> flush_evidence_queue(const config::HubConfig& config,
                                                  std::filesystem::path evidence_queue_file, const Clock& clock,
                                                  DimRequestOptions options) {
  auto first = co_await runtime::run_blocking([&] {
    std::lock_guard guard(file_path_mutex(evidence_queue_file));
    return dim::read_evidence_queue(evidence_queue_file);
  });
  if (!first) {
    // Writing back would replace a file that may still hold images; leave it for the next pass.
    kLog.error("证据队列读取失败（本轮不补传）：{}", first.error().text);
    co_return;
  }
  // Collected before the loop, which moves entries away. The merge at the end uses it to tell
  // entries this pass handled from later arrivals.
  std::set<std::string> seen;
  for (const auto& entry : first->entries) seen.insert(entry.client_ref);
  const std::int64_t now = unix_seconds(clock.wall_now());
  std::size_t settled = 0;
  std::size_t expired = 0;
  std::vector<dim::EvidenceQueueEntry> keep;

  for (auto& entry : first->entries) {
    // Zero means no expiry. The limit itself counts as expired: with expires_at_unix 1000, the
    // entry goes at now 1000 and is still tried at 999.
    if (entry.expires_at_unix > 0 && entry.expires_at_unix <= now) {
      const Status dead = co_await runtime::run_blocking(
          [&] { return dim::dead_letter_evidence(evidence_queue_file, entry, dim::kEvidenceExpiredReason); });
      // Without its dead letter the entry stays, so its images are not lost.
      if (dead) {
        ++expired;
      } else {
        keep.push_back(std::move(entry));
      }
      continue;
    }

    bool progress = false;
    for (auto& item : entry.items) {
      // An item put in an earlier pass is not sent again; an item without a URL has nowhere to go
      // yet.
      if (item.uploaded || item.upload_url.empty()) continue;
      auto jpeg = decode_image(item.jpeg_b64);
      // The item stays not uploaded, which holds back the confirmation of its entry.
      if (!jpeg) continue;
      const Status put = co_await put_evidence_jpeg(item.upload_url, std::move(*jpeg), options);
      if (put) {
        // Saved with the entry, so if another item or the confirmation fails, the next pass need
        // not repeat this put.
        item.uploaded = true;
        progress = true;
      } else {
        kLog.warn("证据补传失败（{}，client_ref={}，下轮再传）：{}", item.kind, entry.client_ref, put.error().text);
      }
    }

    const auto with_url = [](const dim::EvidenceQueueItem& item) { return !item.upload_url.empty(); };
    // Items without a URL do not block: rgb uploaded plus depth without a URL is ready. The any_of
    // is needed because all_of alone would also hold for an entry with no URL at all, and confirm
    // images that were never put.
    const bool ready = std::any_of(entry.items.begin(), entry.items.end(), with_url) &&
                       std::all_of(entry.items.begin(), entry.items.end(),
                                   [&](const auto& item) { return !with_url(item) || item.uploaded; });
    if (!ready) {
      if (progress) kLog.info("证据补传部分完成（client_ref={}），未完类留下轮", entry.client_ref);
      keep.push_back(std::move(entry));
      continue;
    }
    auto confirmed = co_await evidence_confirm(config, entry.client_ref, options);
    if (!confirmed) {
      kLog.warn("证据补传确认失败（client_ref={}，下轮再传）：{}", entry.client_ref, confirmed.error().message);
      keep.push_back(std::move(entry));
      continue;
    }
    // The confirmed items are exactly those with a URL; what remains has none.
    std::erase_if(entry.items, with_url);
    if (entry.items.empty()) {
      ++settled;
    } else {
      // The old deadline no longer applies to the remaining items, as none has a URL. Zero
      // switches the expiry test off for them.
      entry.expires_at_unix = 0;
      keep.push_back(std::move(entry));
    }
  }

  const Status written = co_await runtime::run_blocking([&]() -> Status {
    std::lock_guard guard(file_path_mutex(evidence_queue_file));
    // Read again because entries may have been appended while the requests ran; writing `keep`
    // alone would erase them.
    auto again = dim::read_evidence_queue(evidence_queue_file);
    if (!again) return std::unexpected(again.error());
    // A line that could not be set aside would be lost by the rewrite: keep the old file instead.
    if (auto moved = dim::quarantine_evidence_lines(evidence_queue_file, again->bad_lines); !moved) {
      return std::unexpected(moved.error());
    }
    std::set<std::string> kept;
    for (const auto& entry : keep) kept.insert(entry.client_ref);
    // A ref in `seen` but not in `kept` was settled or dead-lettered and must not come back. A ref
    // in `kept` is already in `keep` with newer flags, so the file's copy is skipped. Only refs
    // new since the first read are added.
    for (auto& entry : again->entries) {
      if (!seen.contains(entry.client_ref) && !kept.contains(entry.client_ref)) keep.push_back(std::move(entry));
    }
    return dim::rewrite_evidence_queue(evidence_queue_file, keep);
  });
  if (!written) kLog.error("证据队列写回失败：{}", written.error().text);

  if (settled != 0 || expired != 0) {
    // The remaining count includes entries merged in during the write-back.
    kLog.info("证据补传：销账 {} 条、过期转死信 {} 条、剩余 {} 条", settled, expired, keep.size());
  }
}

}  // namespace corvane::dimensioning
