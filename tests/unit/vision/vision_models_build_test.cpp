// What this build pins: a default build pins no model, and a build that pins a digest is checked on
// the real model file (the packager's step before pinning it). CORVANE_MODEL_DIGESTS_PINNED comes
// from the build's settings (tests/CMakeLists.txt).
#include <atomic>

#include <gtest/gtest.h>

#include "core/vision/detectors/vision_models.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_support.hpp"

#ifndef CORVANE_MODEL_DIGESTS_PINNED
#error "CORVANE_MODEL_DIGESTS_PINNED is set by tests/CMakeLists.txt"
#endif

namespace {

using namespace corvane::vision;

TEST(BuiltInModels, ADefaultBuildPinsNoModelAndReadsNothing) {
  if (CORVANE_MODEL_DIGESTS_PINNED) GTEST_SKIP() << "this build pins model digests (see ModelPackagerCheck)";
  corvane::testing::TempDir folder;
  corvane::testing::ScopedEnv env("VISION_MODEL_DIR", folder.path().c_str());
  for (const PinnedModel& row : built_in_model_table()) {
    EXPECT_EQ(row.sha256, "") << row.id;
    corvane::testing::write_file(folder.path() / std::string(row.file_name), "some file");
  }
  const auto log = corvane::testing::LogCapture::of_target("corvane_core::vision::models");
  std::atomic<int> reads{0};
  const ModelFileReader counting = [&](const std::filesystem::path& path) {
    ++reads;
    return read_model_file(path);
  };
  for (const PinnedModel& row : built_in_model_table())
    EXPECT_FALSE(pinned_model_path(built_in_model_table(), row.id, counting));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(log.messages(), "");
}

// One detection family as a packager checks it: the file in the model folder (VISION_MODEL_DIR,
// else ~/.cache/quillory-vision/models) whose digest the build pins is loaded through the program's
// own store and runs one 1920x1080 frame.
class ModelPackagerCheck : public ::testing::TestWithParam<std::string_view> {};

TEST_P(ModelPackagerCheck, PinnedFileLoadsAndRunsAFullHdFrame) {
  const std::string_view family = GetParam();
  const PinnedModel* row = find_pinned_model(built_in_model_table(), family);
  ASSERT_NE(row, nullptr);
  if (row->sha256.empty())
    GTEST_SKIP() << family << ": no digest pinned (CORVANE_MODEL_SHA256_ of this model is empty)";
  const auto path = model_dir() / std::string(row->file_name);
  if (!std::filesystem::exists(path)) GTEST_SKIP() << family << ": " << path << " is not there";

  DetectorFrame frame;
  frame.width = 1920;
  frame.height = 1080;
  frame.rgb.resize(std::size_t{1920} * 1080 * 3);
  for (std::size_t i = 0; i < frame.rgb.size(); ++i) frame.rgb[i] = static_cast<std::uint8_t>(i * 7 % 251);

  const auto log = corvane::testing::LogCapture::of_target("corvane_core::vision::models");
  ModelStore& store = built_in_model_store();
  if (family.starts_with("yolox")) {
    const auto model = store.yolox_model_for(family);
    ASSERT_NE(model, nullptr) << family << ": " << path << " did not load: " << log.messages();
    EXPECT_EQ(model->input_size, row->input_size);
    // The usual YOLOX input: letterboxed with grey, B, G, R planes of raw byte values.
    OnnxBackendConfig input;
    input.letterbox = true;
    input.pad_value = 114.0f;
    input.input_width = model->input_size;
    input.input_height = model->input_size;
    input.swap_rb = true;
    auto tensor = build_input_tensor(input, frame);
    ASSERT_TRUE(tensor) << tensor.error().text;
    std::lock_guard lock(model->mutex);
    const std::vector<OnnxTensor> inputs{std::move(*tensor)};
    const auto out = model->engine->run(inputs);
    ASSERT_TRUE(out) << family << ": " << out.error().text;
    EXPECT_FALSE(out->empty());
  } else {
    const auto handle = store.load_picodet_or_ppyoloe(family);
    ASSERT_NE(handle, nullptr) << family << ": " << path << " did not load: " << log.messages();
    const auto found = handle->detect(frame);
    ASSERT_TRUE(found) << family << ": " << found.error().text;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ModelPackagerCheck,
                         ::testing::Values("picodet_s", "ppyoloe_plus_s", "yolox_nano", "yolox_s", "yolox_m"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
