/*
 * Checks how an applied-activations file is read and when its record counts as being in effect.
 * The fixture tests write one text at a time into a temporary folder through put() and load it
 * again from there, so the loaders work on real file bytes. load_detector_activations accepts a
 * record whatever its source text says, while load_activations_in_effect also demands the manifest
 * source; the camera and event lookups then run on the loaded record. The last test leaves the
 * file out and drives the JSON reader directly for its error texts.
 */
#include "core/records/detector_activations.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "tests/support/test_support.hpp"

namespace codec = corvane::codec;
using namespace corvane::edge;
using corvane::testing::TempDir;
using corvane::testing::write_file;

namespace {

// Both arguments are spliced in as raw JSON, so a string source must bring its own quotes and null
// can be passed bare.
std::string record_with(const std::string& source, const std::string& items) {
  return R"({"hub_id":"h","manifest_hash":"m","applied_at":"t","activation_source":)" + source + R"(,"items":)" +
         items + "}";
}

class ActivationsFile : public ::testing::Test {
 protected:
  void put(const std::string& text) { write_file(dir_ / std::string(kActivationsFileName), text); }
  TempDir dir_;
};

TEST_F(ActivationsFile, OnlyTheExactManifestTextIsInEffect) {
  const struct {
    const char* source;
    bool in_effect;
  } cases[] = {{R"("manifest")", true},
               {R"("Manifest")", false},
               {R"(" manifest")", false},
               {"null", false},
               {R"("cloud")", false}};
  // All five records load; a wrong source only keeps them out of effect. The match is exact, with
  // no trimming and no case folding.
  for (const auto& c : cases) {
    put(record_with(c.source, "[]"));
    auto record = load_detector_activations(dir_.path());
    ASSERT_TRUE(record) << c.source;
    EXPECT_EQ(activations_in_effect(*record), c.in_effect) << c.source;
    EXPECT_EQ(load_activations_in_effect(dir_.path()).has_value(), c.in_effect) << c.source;
  }
  // With no source member at all the record still loads, and the missing source counts as not in
  // effect, just like null.
  put(R"({"hub_id":"h","manifest_hash":"m","applied_at":"t","items":[]})");
  auto without = load_detector_activations(dir_.path());
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->activation_source.has_value());
  EXPECT_FALSE(without->organization_id.has_value());
  EXPECT_FALSE(load_activations_in_effect(dir_.path()));
}

TEST_F(ActivationsFile, EmptyItemsBlockEveryEvent) {
  // An empty list still yields a record, so "nothing is allowed" stays distinct from "no record in
  // effect".
  put(record_with(R"("manifest")", "[]"));
  auto record = load_activations_in_effect(dir_.path());
  ASSERT_TRUE(record);
  EXPECT_FALSE(activation_allows_event(*record, "cam1", "det"));
  EXPECT_TRUE(detectors_for_camera(*record, "cam1").empty());
}

TEST_F(ActivationsFile, ItemsInFileOrderAndExactLookups) {
  // Items may be objects or arrays, mixed in one list. The array order is camera, pack, version,
  // detector, params, and null is accepted for params.
  put(record_with(R"("manifest")",
                  R"([{"camera_id":"cam1","pack_code":"p","version":"1","detector_code":"det","params":{"a":1}},)"
                  R"(["cam2","p","1","other",null],)"
                  R"(["cam1","p","2","det",[2]]])"));
  auto record = load_activations_in_effect(dir_.path());
  ASSERT_TRUE(record);
  const auto detectors = detectors_for_camera(*record, "cam1");
  ASSERT_EQ(detectors.size(), 2u);
  EXPECT_EQ(detectors[0].second, nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(detectors[1].second, nlohmann::json::parse("[2]"));
  EXPECT_TRUE(activation_allows_event(*record, "cam1", "det"));
  EXPECT_TRUE(activation_allows_event(*record, "cam2", "other"));
  // Camera and detector must match within one item: cam2 and det both occur in the file, but never
  // together.
  EXPECT_FALSE(activation_allows_event(*record, "cam2", "det"));
  EXPECT_FALSE(activation_allows_event(*record, "CAM1", "det"));
}

TEST_F(ActivationsFile, RefusedFiles) {
  // In order: params missing from an object, a second document after the first, params missing
  // from an array, a leading byte order mark, and a stray byte that is not UTF-8.
  const std::string cases[] = {
      record_with(R"("manifest")", R"([{"camera_id":"c","pack_code":"p","version":"1","detector_code":"d"}])"),
      record_with(R"("manifest")", "[]") + " {}",
      record_with(R"("manifest")", R"([["c","p","1","d"]])"),
      "\xEF\xBB\xBF" + record_with(R"("manifest")", "[]"),
      record_with(R"("manifest")", "[]") + "\xFF",
  };
  for (const auto& text : cases) {
    put(text);
    EXPECT_FALSE(load_detector_activations(dir_.path())) << text;
  }
  std::filesystem::remove(dir_ / std::string(kActivationsFileName));
  EXPECT_FALSE(load_detector_activations(dir_.path()));
}

TEST(AppliedActivationsReader, ShortArraysFailAtTheNextRequiredElement) {
  // The index names the next required element, not the array's length. Elements 1 and 3 are
  // optional, so ["h"] has length 1 but reports 2, and three elements report 4.
  const struct {
    const char* text;
    int index;
  } cases[] = {
      {"[]", 0},
      {R"(["h"])", 2},
      {R"(["h",null])", 2},
      {R"(["h",null,"m"])", 4},
      {R"(["h",null,"m","manifest"])", 4},
      {R"(["h",null,"m","manifest","t"])", 5},
  };
  for (const auto& c : cases) {
    auto read = codec::read_json<AppliedActivations>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().text.starts_with("invalid length " + std::to_string(c.index) +
                                              ", expected struct AppliedActivations with 6 elements"))
        << c.text << ": " << read.error().text;
  }
  auto full = codec::read_json<AppliedActivations>(R"(["h","o","m","manifest","t",[]])");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->organization_id, "o");
  EXPECT_EQ(full->activation_source, "manifest");
}

}  // namespace
