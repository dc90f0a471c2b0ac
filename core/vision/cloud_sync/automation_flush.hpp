#pragma once
// The automation record flush of a sync cycle: every execution record in the edge action queue is
// upserted into the cloud table `edge_action_executions`; acknowledged keys leave the queue (every
// item of the key), failed ones stay with `attempts` raised and `delayed` set. The queue's lock is
// held three times at most (copy, remove, mark), never across a request.
#include <boost/asio/awaitable.hpp>

#include "core/cloud/rest_client.hpp"
#include "core/records/edge_action_queue.hpp"

namespace corvane::vision {

boost::asio::awaitable<void> upload_automation_trail(edge::EdgeActionQueueStore& queue, cloud::RestClient client);

}  // namespace corvane::vision
