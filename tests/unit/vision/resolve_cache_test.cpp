#include "core/vision/onvif/resolve_cache.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "tests/fakes/test_clock.hpp"

namespace fs = std::filesystem;
using namespace corvane::vision;
using corvane::TestClock;
using corvane::WallTime;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr std::int64_t kNow = 1'767'323'045;

std::shared_ptr<TestClock> clock_at(std::int64_t seconds) {
  return std::make_shared<TestClock>(WallTime{std::chrono::seconds{seconds}});
}

json file_json(const fs::path& path) { return corvane::codec::parse_json(read_file(path)).value(); }

}  // namespace

TEST(ResolveCacheStrip, RemovesUserInformationFromTheAuthorityOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtsp://u:p@h:554/s", "rtsp://h:554/s"},
      {"rtsp://h:554/s@x/y", "rtsp://h:554/s@x/y"},
      {"rtsp://a@b:c@h:554/s", "rtsp://h:554/s"},
      {"rtsp://u:p@h", "rtsp://h"},
      {"rtsp://h:554/s", "rtsp://h:554/s"},
      {"u:p@h/s", "u:p@h/s"},
      {"rtsp://u@", "rtsp://"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_uri_userinfo(in), out) << in;
}

TEST(ResolveCacheFresh, AgeBelowSixHundredSecondsCounts) {
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {kNow - 599, true}, {kNow - 600, false}, {kNow, true}, {kNow + 1000, true}, {0, false}};
  for (const auto& [resolved_at, fresh] : cases) {
    EXPECT_EQ(
        resolved_stream_is_fresh(ResolvedStream{"u", "c", 1, 1, resolved_at}, WallTime{std::chrono::seconds{kNow}}),
        fresh)
        << resolved_at;
  }
  // A clock before 1970 takes everything, and stamps 0.
  const WallTime before{std::chrono::seconds{-5}};
  EXPECT_TRUE(resolved_stream_is_fresh(ResolvedStream{"u", "c", 1, 1, 0}, before));
  EXPECT_EQ(unix_seconds_or_zero(before), 0u);
  EXPECT_EQ(unix_seconds_or_zero(WallTime{std::chrono::milliseconds{kNow * 1000 + 999}}), std::uint64_t(kNow));
}

TEST(ResolveCache, StoresStrippedStampedAndSavesAfterEachChange) {
  TempDir dir;
  auto clock = clock_at(kNow);
  const fs::path config = dir / "config";  // not there yet: the first save creates it
  auto cache = load_onvif_cache(config, clock);
  store_resolved_stream(*cache, "cam", StreamRole::kMain, "rtsp://admin:secret@10.0.0.5:554/main", "H264", 1920, 1080);
  const fs::path file = config / "vision-resolved-cache.json";
  const std::string text = read_file(file);
  EXPECT_EQ(text,
            "{\n"
            "  \"cam|main\": {\n"
            "    \"uri\": \"rtsp://10.0.0.5:554/main\",\n"
            "    \"codec\": \"H264\",\n"
            "    \"width\": 1920,\n"
            "    \"height\": 1080,\n"
            "    \"resolved_at_unix\": 1767323045\n"
            "  }\n"
            "}");
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));

  clock->advance(std::chrono::seconds{10});
  store_resolved_stream(*cache, "cam", StreamRole::kSub, "rtsp://h/sub", "H265", 640, 360);
  store_resolved_stream(*cache, "cam", StreamRole::kMain, "rtsp://h/main2", "H264", 1280, 720);  // replaces
  store_resolved_stream(*cache, "other", StreamRole::kMain, "rtsp://o/main", "H264", 1, 1);
  EXPECT_EQ(lookup_resolved_stream(*cache, "cam", StreamRole::kMain),
            (ResolvedStream{"rtsp://h/main2", "H264", 1280, 720, kNow + 10}));

  // A restart reads the file back.
  auto again = load_onvif_cache(config, clock);
  EXPECT_EQ(again->snapshot(), cache->snapshot());
  EXPECT_EQ(again->snapshot().size(), 3u);

  remove_resolved_streams(*cache, "cam");
  EXPECT_FALSE(lookup_resolved_stream(*cache, "cam", StreamRole::kMain));
  EXPECT_FALSE(lookup_resolved_stream(*cache, "cam", StreamRole::kSub));
  std::vector<std::string> keys;
  for (const auto& [key, value] : file_json(file).items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("other|main"));
}

TEST(ResolveCache, FreshLookupWithTheInjectedClock) {
  TempDir dir;
  auto clock = clock_at(kNow);
  auto cache = load_onvif_cache(dir.path(), clock);
  store_resolved_stream(*cache, "cam", StreamRole::kMain, "rtsp://h/m", "H264", 1, 1);
  clock->advance(std::chrono::seconds{599});
  EXPECT_TRUE(lookup_fresh_resolved_stream(*cache, "cam", StreamRole::kMain));
  clock->advance(std::chrono::seconds{1});
  EXPECT_FALSE(lookup_fresh_resolved_stream(*cache, "cam", StreamRole::kMain));
  EXPECT_TRUE(lookup_resolved_stream(*cache, "cam", StreamRole::kMain));  // stale, still there
  EXPECT_FALSE(lookup_fresh_resolved_stream(*cache, "cam", StreamRole::kSub));

  clock->set_wall(WallTime{std::chrono::seconds{kNow - 100}});  // the entry now lies in the future
  EXPECT_TRUE(lookup_fresh_resolved_stream(*cache, "cam", StreamRole::kMain));
}

TEST(ResolveCacheLoad, ReadsObjectAndArrayFormsAndKeepsTheLaterOfRepeatedKeys) {
  TempDir dir;
  write_file(dir / "vision-resolved-cache.json",
             R"({"a|main":{"uri":"u1","codec":"c","width":1,"height":2,"resolved_at_unix":3,"extra":true},)"
             R"("a|sub":["u2","c",4,5,6],)"
             R"("a|main":{"uri":"u3","codec":"c","width":7,"height":8,"resolved_at_unix":18446744073709551615}} )");
  auto cache = load_onvif_cache(dir.path(), clock_at(kNow));
  EXPECT_EQ(cache->snapshot(), (ResolvedStreamMap{{"a|main", {"u3", "c", 7, 8, 18446744073709551615ull}},
                                                  {"a|sub", {"u2", "c", 4, 5, 6}}}));
}

TEST(ResolveCacheLoad, OneBadValueEmptiesTheWholeCache) {
  const std::string good = R"("ok|main":{"uri":"u","codec":"c","width":1,"height":1,"resolved_at_unix":1})";
  const std::vector<std::string> files = {
      "{" + good + R"(,"bad|main":{"uri":"u","width":1,"height":1,"resolved_at_unix":1}})",
      "{" + good + R"(,"bad|main":{"uri":"u","codec":"c","width":1920.0,"height":1,"resolved_at_unix":1}})",
      "{" + good + R"(,"bad|main":{"uri":"u","codec":"c","width":4294967296,"height":1,"resolved_at_unix":1}})",
      "{" + good + R"(,"bad|main":{"uri":"u","codec":"c","width":1,"height":1,"resolved_at_unix":-1}})",
      "{" + good + "} {}",
      "[]",
      "{\"ok|main\":{\"uri\":\"\xff\",\"codec\":\"c\",\"width\":1,\"height\":1,\"resolved_at_unix\":1}}",
  };
  for (const auto& text : files) {
    TempDir dir;
    write_file(dir / "vision-resolved-cache.json", text);
    auto cache = load_onvif_cache(dir.path(), clock_at(kNow));
    EXPECT_TRUE(cache->snapshot().empty()) << text;
  }
  // The next store writes only the new entries.
  TempDir dir;
  write_file(dir / "vision-resolved-cache.json", files[0]);
  auto cache = load_onvif_cache(dir.path(), clock_at(kNow));
  store_resolved_stream(*cache, "new", StreamRole::kSub, "rtsp://n/s", "H264", 2, 2);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file_json(dir / "vision-resolved-cache.json").items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("new|sub"));
}

TEST(ResolveCacheLoad, MissingOrUnreadableFileStartsEmpty) {
  TempDir dir;
  EXPECT_TRUE(load_onvif_cache(dir.path(), clock_at(kNow))->snapshot().empty());
  fs::create_directories(dir / "vision-resolved-cache.json");  // unreadable as a file, as root too
  EXPECT_TRUE(load_onvif_cache(dir.path(), clock_at(kNow))->snapshot().empty());
}

TEST(ResolveCacheSave, FailureIsLoggedAndTheValueStaysReadable) {
  TempDir dir;
  auto log = corvane::testing::LogCapture::of_target("corvane_core::vision::resolve_cache");
  write_file(dir / "blocker", "a file where the folder should be");
  auto cache = load_onvif_cache(dir / "blocker" / "config", clock_at(kNow));
  store_resolved_stream(*cache, "cam", StreamRole::kMain, "rtsp://u:p@h/m", "H264", 1, 1);
  remove_resolved_streams(*cache, "gone");
  log.stop();
  const auto warnings = log.messages("WARN");
  EXPECT_EQ(lookup_resolved_stream(*cache, "cam", StreamRole::kMain),
            (ResolvedStream{"rtsp://h/m", "H264", 1, 1, kNow}));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], StartsWith("vision onvif: 解析缓存落盘失败（不影响拉流）："));
  EXPECT_THAT(warnings[0], HasSubstr("Not a directory"));

  EXPECT_EQ(write_onvif_cache("vision-resolved-cache.json", {}).error().text, "落盘路径无父目录");
}

TEST(ResolveCacheSave, MemoryOnlyCacheWritesNothing) {
  OnvifResolutionCache cache(clock_at(kNow));
  store_resolved_stream(cache, "cam", StreamRole::kMain, "rtsp://h/m", "H264", 1, 1);
  EXPECT_FALSE(cache.file());
  EXPECT_TRUE(lookup_resolved_stream(cache, "cam", StreamRole::kMain));
}
