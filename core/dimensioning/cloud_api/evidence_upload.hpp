#pragma once
// Evidence images of accepted measurements: the put of one JPEG to a signed upload slot, the
// confirmation that a measurement's images are complete, the direct upload right after an
// acceptance, the hand-off of a flushed measurement's images, and the evidence pass that retries
// the evidence queue. Requests run one after another and never under a lock; the evidence queue's
// lock is held only inside its file operations (on the blocking pool).
// Signed URLs carry their permission: no text or log line here holds one (kinds and client_ref
// only).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/config/hub_config.hpp"
#include "core/dimensioning/cloud_api/dim_upload.hpp"
#include "core/records/dim_evidence_queue.hpp"
#include "core/records/dim_queue.hpp"

namespace corvane::dimensioning {

// PUT of the JPEG bytes to the URL as received, with only `Content-Type: image/jpeg` (no
// Authorization: the URL is the permission), redirects not followed, the reply body not used.
// Failures: "HTTP 客户端初始化失败：…", "证据图直传失败（网络）：…", "证据图直传被拒（HTTP 403 Forbidden）".
boost::asio::awaitable<Status> put_evidence_jpeg(std::string upload_url, std::string jpeg,
                                                 DimRequestOptions options = {});

// Posts {"client_ref": ref, "evidence_confirm": true} with upload_measurement_queue.
boost::asio::awaitable<std::expected<void, DimUploadError>> evidence_confirm(const config::HubConfig& config,
                                                                             std::string client_ref,
                                                                             DimRequestOptions options = {});

struct EvidenceUploadOutcome {
  std::vector<std::string> uploaded;  // put and confirmed
  std::vector<std::string> pending;   // no slot, a failed put, or put but not confirmed

  bool operator==(const EvidenceUploadOutcome&) const = default;
};

// For each present image in the order rgb, depth, station: put it to the first slot of its kind
// (none: pending, with a warning); then, when something went up, confirm. A failed confirmation
// moves every uploaded kind to the end of pending. Never fails as a whole; failures are logged.
// `config` and `images` must stay alive until the call is done.
boost::asio::awaitable<EvidenceUploadOutcome> upload_evidence_queue(const config::HubConfig& config,
                                                                    std::string client_ref,
                                                                    const records::dim::EvidenceImageSet& images,
                                                                    std::vector<records::dim::EvidenceUploadSlot> slots,
                                                                    DimRequestOptions options = {});

// The images of a queued measurement the cloud has just accepted: decodes its base64 images (a
// text that does not decode is left out), uploads them with the slots of the reply's `data`, and
// queues what is still pending in the evidence queue (queued now; expiring 600 s from now when a
// pending kind has a slot). When the entry cannot be queued it is written as an evidence dead
// letter instead, so the images are not lost. Failures are logged.
boost::asio::awaitable<void> hand_off_evidence(const config::HubConfig& config,
                                               std::filesystem::path evidence_queue_file, std::string client_ref,
                                               const records::dim::EvidenceJpegsB64& evidence,
                                               const nlohmann::json& data, const Clock& clock,
                                               DimRequestOptions options = {});

// One pass over the evidence queue: expired entries become dead letters, pending images with a URL
// are put, complete entries are confirmed and leave the queue, and the file is written back (also
// when it was missing) with the entries queued meanwhile kept. Counts are logged.
boost::asio::awaitable<void> flush_evidence_queue(const config::HubConfig& config,
                                                  std::filesystem::path evidence_queue_file, const Clock& clock,
                                                  DimRequestOptions options = {});

}  // namespace corvane::dimensioning
