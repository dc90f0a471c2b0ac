#pragma once
// The machine channel of hub "hub-1" on the fake cloud: its base URL and anon key, a pool of its own.
#include <memory>
#include <optional>
#include <string>

#include "core/lumetra/cloud_api/lumetra_cloud.hpp"
#include "core/net/http_client.hpp"
#include "tests/support/fake_cloud.hpp"

namespace corvane::testing {

inline lumetra::HubApiTarget fake_hub_api_target(const FakeCloud& cloud, std::optional<std::string> proof) {
  lumetra::HubApiTarget target;
  target.api_base = cloud.base_url();
  target.bearer = cloud.anon_key();
  target.hub_id = "hub-1";
  target.device_proof = std::move(proof);
  target.pool = std::make_shared<net::HttpPool>();
  return target;
}

}  // namespace corvane::testing
