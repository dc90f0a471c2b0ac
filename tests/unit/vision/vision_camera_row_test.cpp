/*
 * Checks how camera rows from the cloud become typed entries, and which addresses are refused for
 * carrying a user. JSON text goes through parse_vision_camera_rows for a whole reply or
 * read_vision_camera_row for a single row. A field of the wrong type falls back to empty without
 * costing the row, whereas a row with an empty id is left out. A refused address does not remove
 * its entry either: the refusal travels inside it.
 */
#include "core/vision/ingest/vision_camera_row.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"

using namespace corvane::vision;
using nlohmann::json;

namespace {

// Rows as the cloud's text gives them (numbers keep their integer or fraction form).
json rows(std::string_view text) { return corvane::codec::parse_json(text).value(); }

}  // namespace

TEST(VisionCameraRows, BuildsEntriesWithDefaults) {
  const auto list = parse_vision_camera_rows(rows(R"([
    {"id":" v1 ","source_ref":"rtsp://h/s","stream_sub":{"ref":"rtsp://h/sub"},"stream_main":"rtsp://h/main",
     "source_type":"nvr_channel","adapter_code":"hik","nvr_host":"10.0.0.9","channel_no":3,"status":"active",
     "credential_set":true},
    {"id":"v2","stream_sub":{"ref":"  "},"stream_main":"   ","source_type":"","channel_no":-1},
    {"id":"v3","stream_sub":{"ref":5},"stream_main":{"other":"x"},"channel_no":2.0},
    {"id":"v4","channel_no":4294967297}, {"id":"v5","channel_no":"3"}, {"id":"v6","channel_no":-2147483649},
    {"id":"v7","channel_no":2147483647}, {"id":""}
  ])"));
  // Eight rows go in and seven come out, as the last has an empty id.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0], (VisionCameraRow{"v1", "rtsp://h/s", "rtsp://h/sub", "rtsp://h/main", "nvr_channel", "hik",
                                      "10.0.0.9", 3, "active", true, std::nullopt}));
  // Blank stream addresses count as missing. An empty source_type is kept as given; the default
  // applies when the field is absent, as in v3.
  EXPECT_EQ(list[1], (VisionCameraRow{"v2", std::nullopt, std::nullopt, std::nullopt, "", "generic_onvif_rtsp",
                                      std::nullopt, -1, "registered", false, std::nullopt}));
  EXPECT_EQ(list[2].stream_sub, std::nullopt);
  EXPECT_EQ(list[2].stream_main, std::nullopt);
  EXPECT_EQ(list[2].source_type, "direct_rtsp");
  // A channel must be an integer that fits 32 bits. 2.0 and "3" are refused for their form, and
  // 4294967297 is dropped rather than wrapped round to 1.
  const std::vector<std::optional<std::int32_t>> channels = {
      3, -1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2147483647};
  for (std::size_t i = 0; i < channels.size(); ++i) EXPECT_EQ(list[i].channel_no, channels[i]) << list[i].id;
}

TEST(VisionCameraRows, RefusesAddressesWithUserInformation) {
  struct Case {
    const char* row;
    bool refused;
  };
  // Only an @ before the first slash of the path marks a user, so the one in /s@x is harmless.
  // Every address field of the row is tested.
  const std::vector<Case> cases = {
      {R"({"id":"a","stream_main":{"ref":"rtsp://admin:pw@10.0.0.5:554/s"}})", true},
      {R"({"id":"a","stream_main":{"ref":"rtsp://10.0.0.5:554/s@x"}})", false},
      {R"({"id":"a","stream_sub":"rtsp://u@h/s"})", true},  // a plain text is taken and tested
      {R"({"id":"a","source_ref":" user@h/s "})", true},    // no scheme: the authority starts at once
      {R"({"id":"a","source_ref":"h/user@x"})", false},
      {R"({"id":"a","stream_sub":{"ref":"rtsp://h/s"},"stream_main":"rtsp://h/m"})", false},
  };
  for (const auto& c : cases) {
    const auto entry = read_vision_camera_row(rows(c.row));
    ASSERT_TRUE(entry) << c.row;
    EXPECT_EQ(entry->credential_refusal.has_value(), c.refused) << c.row;
    if (c.refused) EXPECT_EQ(*entry->credential_refusal, kCredentialRefusalText);
  }
  // The entry is built all the same, its address as given.
  EXPECT_EQ(read_vision_camera_row(rows(cases[2].row))->stream_sub, "rtsp://u@h/s");
}

TEST(VisionCameraRows, AddressUserTest) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"rtsp://u:p@h/s", true}, {"rtsp://h/s@x", false}, {"  ", false}, {"", false}, {"u@h", true},
      {"h/u@x", false},         {"rtsp://a@b@h", true}};
  // With a@b@h the authority holds two @ signs and still counts as having a user.
  for (const auto& [address, has_user] : cases) EXPECT_EQ(stream_address_has_user(address), has_user) << address;
}

// The object would be a usable row on its own, but a reply must be an array.
TEST(VisionCameraRows, ObjectReplyGivesNoRows) {
  EXPECT_TRUE(parse_vision_camera_rows(rows(R"({"id":"c1","adapter_code":"generic_rtsp"})")).empty());
}
