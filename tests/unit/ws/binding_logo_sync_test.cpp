// The icon pack sync and its downloads against the fake download host over TLS.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/binding_logo.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/ws/binding_logo_helpers.hpp"

namespace corvane::ws {
namespace {

using testing::read_file;
using testing::write_file;
using namespace std::chrono_literals;

// Runs the real icon pack sync and its HTTP fetch against a local fake host, then judges the
// outcome by what is on disk and what the fake logged. A test registers its answers with serve(),
// blocks in sync() until the coroutine ends, and then reads the folder, the pack.miss marker and
// the request log. Answers must be registered before the sync that needs them. Tests that loop
// over cases delete the folder for each row, since a marker or manifest from the previous row
// would hide the result. Some tests also call the fetch directly, because a sync leaves only the
// marker and not the error text.
constexpr const char* kPackPath = "/downloads/hub/brand-icons/";

// Member order matters: `folder` is built from `tmp` and `source` asks `fake` for its port, so
// both must come first. Destruction runs backwards, so the runtime goes before the directory and
// the server that its tasks use.
class IconPackSync : public ::testing::Test {
 protected:
  testing::FakeCloud fake;
  testing::TempDir tmp;
  std::filesystem::path folder = binding_logos_dir(tmp.path() / "config");
  runtime::TaskRuntime rt;
  IconPackSource source = [this] {
    IconPackSource s;
    s.host = "127.0.0.1:" + std::to_string(fake.service_port());
    return s;
  }();

  // Serves `bytes` at base + `name`; extra response fields (delays, false lengths) merge in.
  void serve(const std::string& name, const std::string& bytes, nlohmann::json extra = nlohmann::json::object()) {
    // Base64 lets any bytes travel in the JSON route; the PNG signature, for one, is not valid
    // UTF-8.
    nlohmann::json response = {{"status", 200}, {"base64", base64_encode(bytes)}};
    // Merged last, so an extra field replaces a default of the same name.
    response.update(extra);
    // Tests serve the same name again and count on the newest answer winning. The single response
    // is also reused: the size cap test fetches each manifest twice from one call.
    fake.add_route({{"method", "GET"}, {"path", std::string(kPackPath) + name}, {"responses", {response}}});
  }
  // Returns only when the sync has finished, so the checks that follow see its final state.
  void sync() { rt.block_on(sync_brand_icon_pack(folder, source)); }
  nlohmann::json requests(const std::string& name) const {
    return fake.log({{"kind", "http"}, {"path", std::string(kPackPath) + name}});
  }
  std::string url(const std::string& name) const { return icon_pack_base_url(source) + name; }
  bool missed() const { return std::filesystem::exists(folder / "pack.miss"); }
};

// `name` must be given in lower case, because only the logged key is lowered. The first match
// wins.
std::string header_of(const nlohmann::json& entry, const std::string& name) {
  for (const auto& pair : entry["headers"]) {
    std::string key = pair[0].get<std::string>();
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) return pair[1].get<std::string>();
  }
  // A visible marker keeps a missing header distinct from an empty one in a failed comparison.
  return "<absent>";
}

TEST_F(IconPackSync, ChangedManifestAndItsIconsAreWritten) {
  const std::string alpha = testing::png_like(300, 'a');
  const std::string beta = testing::png_like(64, 'b');
  const std::string manifest = testing::manifest_text({{"a.test", "tavrin", "alpha.png", alpha},
                                                       {"b.test", "tavrin", "alpha.png", alpha},
                                                       {"c.test", "ombrak", "beta.png", beta}});
  serve("manifest.json", manifest);
  serve("files/alpha.png", alpha);
  serve("files/beta.png", beta);
  // Shows that the host is unknown beforehand, so the later `ready` can come only from the sync.
  // It also makes a lookup before the files change, so the later one must notice the new manifest.
  ASSERT_EQ(binding_logo_for_origin("https://a.test", folder, testing::real_now()).kind,
            LogoLookup::Kind::unknown_host);
  // Leaves the trace of an earlier failure, which a successful sync has to remove.
  write_file(folder / "pack.miss", "");

  sync();

  EXPECT_EQ(read_file(folder / "manifest.json"), manifest);
  EXPECT_EQ(read_file(folder / "alpha.png"), alpha);
  EXPECT_EQ(read_file(folder / "beta.png"), beta);
  EXPECT_FALSE(missed());
  // Already false with no marker on disk, so the marker alone does not decide this answer.
  EXPECT_FALSE(logo_fetch_allowed());
  const auto found = binding_logo_for_origin("https://b.test", folder, testing::real_now());
  EXPECT_EQ(found.kind, LogoLookup::Kind::ready);
  EXPECT_EQ(found.path, folder / "alpha.png");
  EXPECT_FALSE(found.refresh);

  // One request per file, with the hub's headers.
  const auto manifest_requests = requests("manifest.json");
  ASSERT_EQ(manifest_requests.size(), 1u);
  EXPECT_TRUE(manifest_requests[0]["tls"].get<bool>());
  EXPECT_EQ(header_of(manifest_requests[0], "user-agent"), "Mozilla/5.0 (compatible; Quillory Corvane)");
  EXPECT_EQ(header_of(manifest_requests[0], "accept"), "application/json");
  const auto alpha_requests = requests("files/alpha.png");
  // Two hosts name alpha.png, yet it is requested once: downloads go by file, not by host.
  ASSERT_EQ(alpha_requests.size(), 1u);
  EXPECT_EQ(header_of(alpha_requests[0], "accept"), "image/*");
  EXPECT_EQ(header_of(alpha_requests[0], "user-agent"), "Mozilla/5.0 (compatible; Quillory Corvane)");
  EXPECT_EQ(requests("files/beta.png").size(), 1u);
}

TEST_F(IconPackSync, IdenticalManifestIsOnlyTouchedAndIntactIconsAreNotFetched) {
  const std::string alpha = testing::png_like(100, 'a');
  const std::string manifest = testing::manifest_text({{"a.test", "tavrin", "alpha.png", alpha}});
  serve("manifest.json", manifest);
  serve("files/alpha.png", testing::png_like(100, 'x'));  // would not match: must not be fetched
  std::filesystem::create_directories(folder);
  write_file(folder / "manifest.json", manifest);
  write_file(folder / "alpha.png", alpha);
  // About 55 hours back, enough to count as stale, which the assertion below confirms.
  const auto old = testing::real_now() - 200000s;
  // Has to follow write_file, which would reset the time.
  testing::set_mtime(folder / "manifest.json", old);
  ASSERT_TRUE(icon_manifest_is_stale(folder, testing::real_now()));

  sync();

  EXPECT_EQ(read_file(folder / "manifest.json"), manifest);
  // A touch moves the time some 200000 s past `old`; asking for half of that leaves ample room for
  // clock differences.
  EXPECT_GT(testing::mtime_of(folder / "manifest.json"), old + 100000s);
  EXPECT_FALSE(icon_manifest_is_stale(folder, testing::real_now()));
  EXPECT_EQ(read_file(folder / "alpha.png"), alpha);
  EXPECT_EQ(requests("files/alpha.png").size(), 0u);
  EXPECT_FALSE(missed());
}

TEST_F(IconPackSync, ManifestSizeCap) {
  const std::string icon = testing::png_like(64, 'p');
  // Measures the manifest with empty padding, then adds one x for each missing byte. If the base
  // were 400 bytes, a target of 262144 would take 261744 of them. `size` must not be below the
  // base, or the unsigned subtraction wraps.
  auto manifest_of_size = [&](std::size_t size) {
    const std::string base = testing::manifest_text({{"p.test", "quessel", "p.png", icon}}, {{"padding", ""}});
    std::string padded = testing::manifest_text({{"p.test", "quessel", "p.png", icon}},
                                                {{"padding", std::string(size - base.size(), 'x')}});
    // EXPECT, because ASSERT returns void and cannot be used in a lambda that returns a string.
    EXPECT_EQ(padded.size(), size);
    return padded;
  };
  const auto exact = manifest_of_size(kIconManifestMaxBytes);
  const auto over = manifest_of_size(kIconManifestMaxBytes + 1);
  struct Case {
    const char* name;
    std::string body;
    nlohmann::json extra;
    std::string error;  // empty: accepted
  };
  // The cap is enforced in two places. A declared length is refused up front, while a chunked body
  // declares none and has to be counted as it arrives. Exactly 262144 bytes pass either way, and
  // 262145 fail.
  const Case cases[] = {
      {"exact", exact, nlohmann::json::object(), ""},
      {"exact, chunked", exact, {{"chunked", true}, {"chunk_size", 65536}}, ""},
      {"one byte over", over, nlohmann::json::object(), "declared length above 262144 bytes"},
      {"one byte over, chunked", over, {{"chunked", true}, {"chunk_size", 65536}}, "body longer than 262144 bytes"},
      // A false length above the cap is refused before the (short) body is read.
      {"false length", exact.substr(0, 1000), {{"content_length", 262145}}, "declared length above 262144 bytes"},
  };
  const auto client = logo_http_client();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("manifest.json", c.body, c.extra);
    serve("files/p.png", icon);
    std::filesystem::remove_all(folder);
    const auto fetched =
        fetch_logo_bytes_blocking(url("manifest.json"), "application/json", kIconManifestMaxBytes, *client);
    if (c.error.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().text;
      EXPECT_EQ(*fetched, c.body);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().text, c.error);
    }
    sync();
    EXPECT_EQ(missed(), !c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(read_file(folder / "manifest.json"), c.body);
      EXPECT_EQ(read_file(folder / "p.png"), icon);
    } else {
      // Nothing here loads the built-in manifest after the folder is removed, so a manifest.json
      // could come only from the sync.
      EXPECT_FALSE(std::filesystem::exists(folder / "manifest.json"));
    }
  }
}

TEST_F(IconPackSync, RefusedDownloadsEndWithTheMarkerAndKeepTheCache) {
  const std::string good = testing::png_like(80, 'g');
  // 6 + 74 = 80 bytes. manifest_text computes the length and digest from these very bytes, so only
  // the check of the image type can refuse them.
  const std::string gif = "GIF89a" + std::string(74, 'g');
  auto bad_bytes = nlohmann::json::parse(testing::manifest_text({{"a.test", "tavrin", "a.png", good}}));
  bad_bytes["icons"]["b.test"] = bad_bytes["icons"]["a.test"];
  bad_bytes["icons"]["b.test"]["file"] = "b.png";
  // Just under the 64 bytes that other tests here have accepted. The entry for a.test stays valid,
  // to show that one bad entry refuses the whole manifest.
  bad_bytes["icons"]["b.test"]["bytes"] = 63;
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> files;
    std::string absent_file;  // never written
  };
  const Case cases[] = {
      {"an entry of 63 bytes", bad_bytes.dump(2), {{"a.png", good}}, "a.png"},
      {"a GIF with the right length and digest",
       testing::manifest_text({{"g.test", "tavrin", "g.png", gif}}),
       {{"g.png", gif}},
       "g.png"},
      {"an icon that does not match its digest",
       testing::manifest_text({{"a.test", "tavrin", "a.png", good}}),
       {{"a.png", testing::png_like(80, 'h')}},
       "a.png"},
      {"an icon that is missing", testing::manifest_text({{"m.test", "tavrin", "m.png", good}}), {}, "m.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a.png from an earlier row would still be served.
    fake.clear_routes();
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(load_icon_manifest(folder));  // the built-in manifest is the cached one
    serve("manifest.json", c.manifest);
    for (const auto& [name, bytes] : c.files) serve("files/" + name, bytes);
    sync();
    EXPECT_TRUE(missed());
    EXPECT_FALSE(std::filesystem::exists(folder / c.absent_file));
  }
  // The refused manifest never replaced the cached one; the refused icons are still wanted.
  fake.clear_routes();
  // The rows above requested a.png too, and the zero count below must cover only the last sync.
  fake.clear_log();
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(load_icon_manifest(folder));
  serve("manifest.json", bad_bytes.dump(2));
  serve("files/a.png", good);
  sync();
  EXPECT_EQ(read_file(folder / "manifest.json"), builtin_icon_manifest());
  // a.png is well described and available, but a refused manifest starts no icon download at all.
  EXPECT_EQ(requests("files/a.png").size(), 0u);
}

TEST_F(IconPackSync, StatusRedirectAndTimeOutEndWithTheMarker) {
  const std::string manifest = testing::manifest_text({{"a.test", "tavrin", "a.png", testing::png_like(70, 'a')}});
  // The redirect target holds a valid manifest, so following it would succeed and show up as a
  // missing marker.
  fake.add_route({{"method", "GET"},
                  {"path", "/elsewhere/manifest.json"},
                  {"responses", {{{"status", 200}, {"base64", base64_encode(manifest)}}}}});
  struct Case {
    const char* name;
    nlohmann::json response;
    // 400 ms against a delay of 3000 ms forces the time-out; the other rows get 6000 ms so that
    // they fail for their own reason.
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"404", {{"status", 404}, {"text", "no"}}, 6000ms},
      {"redirect", {{"status", 302}, {"headers", {{"Location", "/elsewhere/manifest.json"}}}}, 6000ms},
      {"slower than the time-out", {{"status", 200}, {"base64", base64_encode(manifest)}, {"delay_ms", 3000}}, 400ms},
      {"dropped mid-body", {{"status", 200}, {"base64", base64_encode(manifest)}, {"drop", "mid_body"}}, 6000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    fake.add_route(
        {{"method", "GET"}, {"path", std::string(kPackPath) + "manifest.json"}, {"responses", {c.response}}});
    // Set for each row, so the short limit does not leak into the next one.
    source.timeout = c.timeout;
    sync();
    EXPECT_TRUE(missed());
    EXPECT_FALSE(std::filesystem::exists(folder / "manifest.json"));
  }
  // Straight against the fetch: a redirect or an error status is refused by its status line.
  const auto client = logo_http_client();
  ASSERT_TRUE(client);
  for (const auto& c : {cases[0], cases[1]}) {
    SCOPED_TRACE(c.name);
    fake.add_route(
        {{"method", "GET"}, {"path", std::string(kPackPath) + "manifest.json"}, {"responses", {c.response}}});
    const auto refused =
        fetch_logo_bytes_blocking(url("manifest.json"), "application/json", kIconManifestMaxBytes, *client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "status " + std::to_string(c.response["status"].get<int>()));
  }
  EXPECT_EQ(fake.log({{"kind", "http"}, {"path", "/elsewhere/manifest.json"}}).size(), 0u);  // never followed

  // Straight against the fetch: the time-out is the client's.
  serve("manifest.json", manifest, {{"delay_ms", 3000}});
  LogoHttpClient quick;
  quick.total_timeout = 300ms;
  // The error text quotes the limit of the client passed in, 300 ms, and not the one in `source`.
  const auto slow = fetch_logo_bytes_blocking(url("manifest.json"), "application/json", kIconManifestMaxBytes, quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "timed out after 300 ms");
}

TEST_F(IconPackSync, ASecondSyncWhileOneRunsReturnsAtOnce) {
  // The first sync's manifest request is held by the fake until released.
  serve("manifest.json", "{}", {{"stall", true}});
  std::promise<void> first_done;
  auto first_finished = first_done.get_future();
  // A coroutine lambda reaches its captures through the closure object, so that object must
  // outlive the run. As a named local it lasts until the test has waited for the first sync.
  auto first = [this, &first_done]() -> boost::asio::awaitable<void> {
    co_await sync_brand_icon_pack(folder, source);
    first_done.set_value();
  };
  rt.spawn(first);
  // Waits until the request has arrived, which proves the first sync is under way. Without this
  // the sync below might start first and be the one that stalls.
  ASSERT_EQ(fake.wait_log({{"kind", "http"}, {"path", std::string(kPackPath) + "manifest.json"}}, 1).size(), 1u);

  sync();  // "pack" is in flight: returns without a request or a marker
  // A zero wait only polls: a time-out means the first sync is still held, so the second did not
  // wait for it.
  EXPECT_EQ(first_finished.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(missed());
  EXPECT_EQ(requests("manifest.json").size(), 1u);

  fake.release_stalls();
  ASSERT_EQ(first_finished.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(missed());  // the first one got no manifest
  EXPECT_EQ(requests("manifest.json").size(), 1u);

  // The claim went with the first sync: the next one runs.
  serve("manifest.json", testing::manifest_text({}));
  // The marker left by the first sync does not stop a direct call. A manifest with no icons is
  // valid, so this run clears the marker.
  sync();
  // The log was not cleared: one request from the first sync and one from this.
  EXPECT_EQ(requests("manifest.json").size(), 2u);
  EXPECT_FALSE(missed());
}

}  // namespace
}  // namespace corvane::ws
