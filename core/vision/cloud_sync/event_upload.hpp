#pragma once
// The vision event upload of a sync cycle: every event waiting in the detection outbox goes to the
// cloud table `vision_events`, its keyframes to storage first ("vision/{org}/{event id}/keyframe.jpg"
// and "…/{role}.jpg"); events that arrived leave the outbox (their files are deleted after the
// rewrite, without the pass waiting for them), the others stay with `attempts` raised and `delayed`
// set. The outbox lock is held three times at most (copy, remove, mark), never across a request;
// entries are matched by `entry_id`, so lines queued meanwhile are left alone.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/cloud/rest_client.hpp"
#include "core/records/detect_outbox.hpp"

namespace corvane::vision {

// `organization_id` is the cycle's identity's; it names the storage objects.
boost::asio::awaitable<void> upload_vision_events(records::DetectOutbox& outbox, cloud::RestClient client,
                                                  std::string organization_id);

}  // namespace corvane::vision
