// The pinned model table, the model folder, the digest check on real files, and the model store's
// loads and caches: with the scripted loader (tests/fakes/fake_onnx_loader) and with OpenCV on the
// models that tests/fakes/models/make_models.py writes into the build tree.
#include "core/vision/detectors/vision_models.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/hash.hpp"
#include "tests/fakes/fake_onnx_loader.hpp"
#include "tests/support/detector_frames.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/model_files.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace corvane::vision;
using namespace std::chrono_literals;
using corvane::testing::FakeOnnxLoader;
using corvane::testing::generated_model;
using corvane::testing::grey_frame;
using corvane::testing::LogCapture;
using corvane::testing::ModelFiles;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using Step = FakeOnnxLoader::Step;

constexpr std::string_view kTarget = "corvane_core::vision::models";
constexpr auto kDeadline = std::chrono::seconds(60);

// ---- table and folder ----

TEST(ModelTable, SevenRowsLookedUpByExactId) {
  struct Row {
    std::string_view id, file;
    std::uint32_t size;
  };
  const Row rows[] = {
      {"yolox_nano", "yolox_nano.onnx", 416},
      {"yolox_s", "yolox_s.onnx", 640},
      {"yolox_m", "yolox_m.onnx", 640},
      {"picodet_s", "picodet_s_416_coco_lcnet_nopost.onnx", 416},
      {"ppyoloe_plus_s", "ppyoloe_plus_s_nopost.onnx", 640},
      {"dinov2_vits14", "dinov2_vits14.onnx", 0},
      {"rtmpose_m", "rtmpose_m_256x192.onnx", 0},
  };
  const PinnedModelTable& table = built_in_model_table();
  ASSERT_EQ(table.size(), std::size(rows));
  for (const Row& r : rows) {
    const PinnedModel* row = find_pinned_model(table, r.id);
    ASSERT_NE(row, nullptr) << r.id;
    EXPECT_EQ(row->file_name, r.file);
    EXPECT_EQ(row->input_size, r.size) << r.id;
  }
  // The shared families are loaded at their configurations' sizes.
  EXPECT_EQ(picodet_s_config().input_width, find_pinned_model(table, "picodet_s")->input_size);
  EXPECT_EQ(ppyoloe_plus_s_config().input_width, find_pinned_model(table, "ppyoloe_plus_s")->input_size);
  for (const char* other : {"PicoDet_S", "PICODET_S", "picodet_s ", "picodet", "", "yolox_nano.onnx"}) {
    EXPECT_EQ(find_pinned_model(table, other), nullptr) << other;
  }
}

TEST(ModelTable, FolderFollowsTheEnvironmentOnEveryCall) {
  struct Case {
    const char* model_dir;  // null: unset
    const char* home;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"/srv/models", "/home/op", "/srv/models"},
      {"relative/models", nullptr, "relative/models"},
      {"", "/home/op", "/home/op/.cache/quillory-vision/models"},
      {nullptr, "/home/op", "/home/op/.cache/quillory-vision/models"},
      {nullptr, nullptr, "./.cache/quillory-vision/models"},
      {"", nullptr, "./.cache/quillory-vision/models"},
  };
  for (const Case& c : cases) {
    ScopedEnv dir("VISION_MODEL_DIR", c.model_dir);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(model_dir(), c.want) << (c.model_dir ? c.model_dir : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
  // The folder is never created.
  TempDir home;
  ScopedEnv dir("VISION_MODEL_DIR", nullptr);
  ScopedEnv home_env("HOME", home.path().c_str());
  EXPECT_EQ(model_dir(), home.path() / ".cache" / "quillory-vision" / "models");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".cache"));
}

// ---- the digest check on real files ----

TEST_F(ModelFiles, AGoodFileGivesItsPathAndTheBytesItHashed) {
  const std::string bytes = "model bytes \x01\x02\x03";
  pin("picodet_s", bytes);
  const LogCapture log = LogCapture::of_target(kTarget);
  const auto verified = pinned_model_path(table_, "picodet_s", reader());
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->path, dir_.path() / "picodet_s_416_coco_lcnet_nopost.onnx");
  EXPECT_EQ(verified->bytes, bytes);
  EXPECT_EQ(verified->data().size(), bytes.size());
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(log.messages(), "");
}

TEST_F(ModelFiles, RefusedAndMissingFiles) {
  const std::string good = std::string(4096, 'm') + "tail";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int reads;
    bool warns;
  };
  const Case cases[] = {
      {"one changed byte",
       [&] {
         std::string bad = good;
         bad[100] ^= 1;
         write("picodet_s", bad);
       },
       1, true},
      {"an empty file", [&] { write("picodet_s", ""); }, 1, true},
      {"a missing file", [] {}, 1, false},
      {"a folder in its place", [&] { std::filesystem::create_directory(file_of("picodet_s")); }, 1, false},
      {"an empty pinned digest",
       [&] {
         write("picodet_s", good);
         pin_digest("picodet_s", "");
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(file_of("picodet_s"));
    pin_digest("picodet_s", corvane::sha256_hex(good));
    c.arrange();
    reads_ = 0;
    const LogCapture log = LogCapture::of_target(kTarget);
    EXPECT_FALSE(pinned_model_path(table_, "picodet_s", reader()));
    EXPECT_EQ(reads_, c.reads);
    const std::vector<std::string> want =
        c.warns ? std::vector<std::string>{"vision: picodet_s_416_coco_lcnet_nopost.onnx 哈希与钉版不符，拒载（路径 " +
                                           file_of("picodet_s").string() + "）"}
                : std::vector<std::string>{};
    EXPECT_EQ(log.messages("WARN"), want);
    if (!c.warns) EXPECT_EQ(log.messages(), "");
  }
}

TEST_F(ModelFiles, EveryRowResolvesThroughTheTableAndOnlyThere) {
  // The two models no loader uses resolve like the others.
  for (const char* id : {"dinov2_vits14", "rtmpose_m", "yolox_m"}) {
    pin(id, std::string("bytes of ") + id);
    const auto verified = pinned_model_path(table_, id, reader());
    ASSERT_TRUE(verified) << id;
    EXPECT_EQ(verified->bytes, std::string("bytes of ") + id);
  }
  reads_ = 0;
  for (const char* id : {"DINOV2_VITS14", "Rtmpose_M", "rtmpose_m_256x192", "unknown"}) {
    EXPECT_FALSE(pinned_model_path(table_, id, reader())) << id;
  }
  // No loader asks for them.
  auto models = store();
  EXPECT_EQ(models->load_picodet_or_ppyoloe("dinov2_vits14"), nullptr);
  EXPECT_EQ(models->load_picodet_or_ppyoloe("rtmpose_m"), nullptr);
  EXPECT_EQ(models->yolox_model_for("dinov2_vits14"), nullptr);
  EXPECT_EQ(models->yolox_model_for("rtmpose_m"), nullptr);
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(loader_.parses(), 0u);
}

// ---- loads through the scripted loader ----

TEST_F(ModelFiles, AFailureAtEachLoadStepIsLoggedOnceAndRemembered) {
  struct Case {
    Step step;
    const char* family;
    const char* message;
  };
  const Case cases[] = {
      {Step::parse, "picodet_s", "模型解析失败：engine says no"},
      {Step::declare_input, "picodet_s", "模型输入声明失败：engine says no"},
      {Step::optimise, "ppyoloe_plus_s", "模型优化失败：engine says no"},
      {Step::make_runnable, "picodet_s", "模型装载失败：engine says no"},
      {Step::parse, "yolox_s", "模型解析失败：engine says no"},
      {Step::declare_input, "yolox_nano", "模型输入声明失败：engine says no"},
      {Step::optimise, "yolox_m", "模型优化失败：engine says no"},
      {Step::make_runnable, "yolox_s", "模型装载失败：engine says no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family + std::string(" ") + c.message);
    pin(c.family, std::string("bytes of ") + c.family);
    loader_.fail_at(c.step, "engine says no");
    auto models = store();
    const bool shared = std::string_view(c.family).find("yolox") == std::string_view::npos;
    const auto ask = [&] {
      return shared ? models->load_picodet_or_ppyoloe(c.family) != nullptr
                    : models->yolox_model_for(c.family) != nullptr;
    };
    const LogCapture log = LogCapture::of_target(kTarget);
    reads_ = 0;
    const std::size_t parses = loader_.parses();
    EXPECT_FALSE(ask());
    EXPECT_EQ(log.messages("WARN"),
              std::vector<std::string>{fmt::format("vision: {} 模型加载失败：{}", c.family, c.message)});
    // Absent while the file stays as it was: no new read, parse or line, even once the engine would
    // succeed and the back-off has passed.
    loader_.fail_at(std::nullopt);
    EXPECT_FALSE(ask());
    clock_->advance(kModelRetryLongest);
    EXPECT_FALSE(ask());
    EXPECT_EQ(reads_, 1);
    EXPECT_EQ(loader_.parses(), parses + 1);
    EXPECT_EQ(log.messages("WARN").size(), 1u);
  }
}

TEST_F(ModelFiles, AnEngineErrorInTheTrialRunFailsTheLoad) {
  pin("picodet_s", "bytes");
  loader_.engines()->fail_with("no kernel for Conv");
  const LogCapture log = LogCapture::of_target(kTarget);
  EXPECT_EQ(store()->load_picodet_or_ppyoloe("picodet_s"), nullptr);
  EXPECT_EQ(log.messages("WARN"),
            std::vector<std::string>{"vision: picodet_s 模型加载失败：模型装载失败：no kernel for Conv"});
}

TEST_F(ModelFiles, SecondInputsAreDeclaredByNameAndFailWithTheirOwnText) {
  const VerifiedModel model{dir_.path() / "m.onnx", "bytes"};
  struct Case {
    ExtraInput extra;
    corvane::vision::OnnxElementType type;
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {ExtraInput::ScaleFactor, OnnxElementType::Float32, "scale_factor", "scale_factor 输入声明失败：no such input"},
      {ExtraInput::OrigTargetSizes, OnnxElementType::Int64, "orig_target_sizes",
       "orig_target_sizes 输入声明失败：no such input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxBackendConfig config = ppyoloe_plus_s_config();
    config.extra_input = c.extra;
    loader_.fail_at(std::nullopt);
    const std::size_t before = loader_.declared().size();
    auto loaded = load_onnx_detector(model, config, loader_);
    ASSERT_TRUE(loaded) << loaded.error().text;
    const auto declared = loader_.declared();
    ASSERT_EQ(declared.size(), before + 2);
    EXPECT_EQ(declared[before].position, 0u);
    EXPECT_EQ(declared[before].shape, (std::vector<std::int64_t>{1, 3, 640, 640}));
    EXPECT_EQ(declared[before + 1].position, 1u);
    EXPECT_EQ(declared[before + 1].type, c.type);
    EXPECT_EQ(declared[before + 1].shape, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(declared[before + 1].name, c.name);

    loader_.fail_at(Step::declare_second_input, "no such input");
    auto refused = load_onnx_detector(model, config, loader_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.message);
  }
  // The built-in families and the YOLOX networks take one input only.
  loader_.fail_at(Step::declare_second_input, "never asked");
  EXPECT_TRUE(load_onnx_detector(model, picodet_s_config(), loader_));
  EXPECT_TRUE(load_onnx_model(model, 416, "yolox_nano_ocvdnn", loader_));
}

TEST_F(ModelFiles, TheBytesParsedAreTheBytesHashed) {
  const std::string good = "the pinned model";
  pin("picodet_s", good);
  // The file is swapped right after it was read and checked: the load must not see the new one.
  ModelStore models(
      table_,
      [this](const std::filesystem::path& path) {
        auto bytes = read_model_file(path);
        write("picodet_s", "a model swapped in");
        ++reads_;
        return bytes;
      },
      loader_);
  ASSERT_NE(models.load_picodet_or_ppyoloe("picodet_s"), nullptr);
  EXPECT_EQ(loader_.parsed_bytes(), std::vector<std::string>{good});
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(loader_.declared().at(0).shape, (std::vector<std::int64_t>{1, 3, 416, 416}));
}

TEST_F(ModelFiles, YoloxNetworksCarryTheirIdAndInputSize) {
  struct Case {
    const char* family;
    std::uint32_t size;
    const char* id;
  };
  const Case cases[] = {
      {"yolox_nano", 416, "yolox_nano_ocvdnn"}, {"yolox_s", 640, "yolox_s_ocvdnn"}, {"yolox_m", 640, "yolox_m_ocvdnn"}};
  for (const Case& c : cases) pin(c.family, c.family);
  auto models = store();
  for (const Case& c : cases) {
    const auto model = models->yolox_model_for(c.family);
    ASSERT_NE(model, nullptr) << c.family;
    EXPECT_EQ(model->input_size, c.size);
    EXPECT_EQ(model->model_id, c.id);
    EXPECT_FALSE(model->poisoned);
    const std::int64_t s = c.size;
    EXPECT_EQ(loader_.declared().back().shape, (std::vector<std::int64_t>{1, 3, s, s}));
    // The cache gives the same network again.
    EXPECT_EQ(models->yolox_model_for(c.family), model);
  }
  EXPECT_EQ(loader_.engines_made(), 3u);
  EXPECT_EQ(models->intrusion_network().network, nullptr);
}

// ---- cache rules ----

TEST_F(ModelFiles, TwoThreadsAskingForOneFamilyShareOneLoad) {
  pin("picodet_s", "picodet bytes");
  auto models = store();
  const auto engine = loader_.engines();
  engine->hold();
  std::shared_ptr<DetectionBackend> first;
  std::shared_ptr<DetectionBackend> second;
  std::thread a([&] { first = models->load_picodet_or_ppyoloe("picodet_s"); });
  ASSERT_TRUE(engine->wait_for_held(1, kDeadline));
  std::thread b([&] { second = models->load_picodet_or_ppyoloe("picodet_s"); });
  engine->release();
  a.join();
  b.join();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->name(), "picodet_s_ocvdnn");
  EXPECT_EQ(second->name(), "picodet_s_ocvdnn");
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(loader_.parses(), 1u);
  EXPECT_EQ(loader_.engines_made(), 1u);
  // Both handles run the one engine: its trial run at load, then one run per detect.
  const DetectorFrame frame = grey_frame(64, 48);
  (void)first->detect(frame);
  (void)second->detect(frame);
  EXPECT_EQ(engine->runs(), 3u);
}

// A refused file is looked at again after the back-off, and loads once it has been repaired.
TEST_F(ModelFiles, ADigestMismatchLoadsOnceTheFileIsRepaired) {
  const std::string good = "the released picodet";
  pin("picodet_s", good);
  write("picodet_s", "a tampered picodet");
  auto models = store();
  const LogCapture log = LogCapture::of_target(kTarget);
  EXPECT_EQ(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);
  EXPECT_EQ(log.messages("WARN").size(), 1u);
  write("picodet_s", good);
  // Within the back-off nothing is touched.
  clock_->advance(kModelRetryFirst - 1s);
  EXPECT_EQ(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(loader_.parses(), 0u);
  EXPECT_EQ(log.messages("WARN").size(), 1u);
  // After it the changed file is read, verified and loaded, and kept.
  clock_->advance(1s);
  EXPECT_NE(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);
  EXPECT_NE(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(loader_.parses(), 1u);
  EXPECT_EQ(log.messages("INFO"), std::vector<std::string>{"vision: picodet_s 模型文件已变更，重新加载成功"});
}

// An unchanged file is looked at (not read) less and less often; a change is seen at the next look.
TEST_F(ModelFiles, AnUnchangedFileIsLookedAtWithGrowingWaits) {
  pin_digest("picodet_s", corvane::sha256_hex("picodet bytes"));  // pinned, the file missing
  auto models = store();
  EXPECT_EQ(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);
  for (const auto wait : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) {
    clock_->advance(wait - 1s);
    EXPECT_EQ(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);
    clock_->advance(1s);
    EXPECT_EQ(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);  // the look: unchanged
  }
  EXPECT_EQ(reads_, 1);
  // Written now, seen at the next look and not before.
  write("picodet_s", "picodet bytes");
  clock_->advance(599s);
  EXPECT_EQ(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);
  clock_->advance(1s);
  EXPECT_NE(models->load_picodet_or_ppyoloe("picodet_s"), nullptr);
  EXPECT_EQ(reads_, 2);
}

TEST_F(ModelFiles, OtherNamesReturnAtOnceWhileALoadHoldsTheLock) {
  pin("picodet_s", "picodet bytes");
  pin("yolox_nano", "nano bytes");
  auto models = store();
  const auto engine = loader_.engines();
  engine->hold();
  std::shared_ptr<DetectionBackend> held;
  std::thread loading([&] { held = models->load_picodet_or_ppyoloe("picodet_s"); });
  ASSERT_TRUE(engine->wait_for_held(1, kDeadline));

  auto others = std::async(std::launch::async, [&] {
    int found = 0;
    for (const char* name : {"yolox_s", "yolox_nano", "PICODET_S", "", "dinov2_vits14"}) {
      found += models->load_picodet_or_ppyoloe(name) != nullptr;
    }
    for (const char* name : {"picodet_s", "ppyoloe_plus_s", "YOLOX_NANO"})
      found += models->yolox_model_for(name) != nullptr;
    return found;
  });
  const bool answered = others.wait_for(kDeadline) == std::future_status::ready;
  // The YOLOX cache has its own lock: its load reaches the engine while the other load waits there.
  std::shared_ptr<YoloxModel> nano;
  std::thread yolox([&] { nano = models->yolox_model_for("yolox_nano"); });
  const bool both_inside = engine->wait_for_held(2, kDeadline);
  engine->release();
  loading.join();
  yolox.join();
  ASSERT_TRUE(answered) << "a name outside the families waited for the cache lock";
  EXPECT_EQ(others.get(), 0);
  EXPECT_TRUE(both_inside);
  EXPECT_NE(held, nullptr);
  EXPECT_NE(nano, nullptr);
  EXPECT_EQ(reads_, 2);
}

TEST_F(ModelFiles, AMissingVariantIsRememberedWhileAnotherLoads) {
  pin_digest("yolox_s", corvane::sha256_hex("yolox_s bytes"));  // pinned, but the file is missing
  pin("yolox_nano", "nano bytes");
  auto models = store();
  const LogCapture log = LogCapture::of_target(kTarget);
  EXPECT_EQ(models->yolox_model_for("yolox_s"), nullptr);
  EXPECT_NE(models->yolox_model_for("yolox_nano"), nullptr);
  EXPECT_EQ(reads_, 2);
  write("yolox_s", "yolox_s bytes");
  EXPECT_EQ(models->yolox_model_for("yolox_s"), nullptr);
  EXPECT_NE(models->yolox_model_for("yolox_nano"), nullptr);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(loader_.parses(), 1u);
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{});
  // The file that appeared is loaded after the back-off.
  clock_->advance(kModelRetryFirst);
  EXPECT_NE(models->yolox_model_for("yolox_s"), nullptr);
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(loader_.parses(), 2u);
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{});
}

// A load that ends abnormally costs its own family only, until its file changes.
TEST_F(ModelFiles, AThrowInALoadDisablesThatFamilyOnly) {
  for (const bool shared_throws : {true, false}) {
    SCOPED_TRACE(shared_throws ? "shared cache throws" : "YOLOX cache throws");
    pin("picodet_s", "picodet bytes");
    pin("ppyoloe_plus_s", "ppyoloe bytes");
    pin("yolox_nano", "nano bytes");
    pin("yolox_s", "yolox_s bytes");
    auto models = store();
    const auto engine = loader_.engines();
    const LogCapture log = LogCapture::of_target(kTarget);
    const char* family = shared_throws ? "picodet_s" : "yolox_nano";
    const auto ask = [&](const char* name) {
      return std::string_view(name).starts_with("yolox") ? models->yolox_model_for(name) != nullptr
                                                         : models->load_picodet_or_ppyoloe(name) != nullptr;
    };
    engine->throw_on_run(true);
    EXPECT_FALSE(ask(family));
    engine->throw_on_run(false);
    const std::vector<std::string> errors = log.messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(fmt::format("vision: {} 模型加载异常中止（模型文件变更后重试）：", family)))
        << errors[0];
    reads_ = 0;
    // Every other family of both caches loads.
    for (const char* other : {"picodet_s", "ppyoloe_plus_s", "yolox_nano", "yolox_s"}) {
      if (std::string_view(other) != family) EXPECT_TRUE(ask(other)) << other;
    }
    EXPECT_EQ(reads_, 3);
    // The family that threw stays absent, without a read, while its file is unchanged...
    clock_->advance(kModelRetryLongest);
    EXPECT_FALSE(ask(family));
    EXPECT_EQ(reads_, 3);
    // ...and loads once the file was replaced and the wait is over.
    rewrite(family, family == std::string_view("picodet_s") ? "picodet bytes" : "nano bytes");
    EXPECT_FALSE(ask(family));
    clock_->advance(kModelRetryLongest);
    EXPECT_TRUE(ask(family));
    EXPECT_EQ(reads_, 4);
    EXPECT_EQ(log.messages("ERROR").size(), 1u);
    EXPECT_TRUE(log.messages("WARN").empty());
  }
}

// ---- real OpenCV on generated models ----

TEST_F(ModelFiles, AControlledPpYoloePlusModelDetectsThroughTheStore) {
  pin("ppyoloe_plus_s", generated_model("ppyoloe_controlled_640.onnx"));
  auto models = opencv_store();
  const auto handle = models->load_picodet_or_ppyoloe("ppyoloe_plus_s");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->name(), "ppyoloe_plus_s_ocvdnn");
  const auto found = handle->detect(grey_frame(320, 180));
  ASSERT_TRUE(found) << found.error().text;
  const std::vector<BackendDetection> want{{"person", {0.0f, 0.0f, 1.0f, 1.0f}, 0.9f},
                                           {"person", {0.0f, 0.0f, 0.5f, 1.0f}, 0.5f},
                                           {"bicycle", {0.0f, 0.0f, 1.0f, 0.51f}, 0.3f},
                                           {"cat", {0.0f, 0.25f, 1.0f, 0.75f}, 0.2f}};
  ASSERT_EQ(found->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*found)[i].label, want[i].label) << i;
    EXPECT_NEAR((*found)[i].confidence, want[i].confidence, 1e-6) << i;
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_NEAR((*found)[i].box[k], want[i].box[k], 1e-6) << i << " coordinate " << k;
  }
  // A second handle shares the loaded model.
  EXPECT_NE(models->load_picodet_or_ppyoloe("ppyoloe_plus_s"), nullptr);
  EXPECT_EQ(reads_, 1);
}

TEST_F(ModelFiles, PinnedJunkFailsToParseAndIsRemembered) {
  pin("ppyoloe_plus_s", generated_model("junk.onnx"));
  auto models = opencv_store();
  const LogCapture log = LogCapture::of_target(kTarget);
  EXPECT_EQ(models->load_picodet_or_ppyoloe("ppyoloe_plus_s"), nullptr);
  EXPECT_EQ(models->load_picodet_or_ppyoloe("ppyoloe_plus_s"), nullptr);
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("vision: ppyoloe_plus_s 模型加载失败：模型解析失败：")) << warnings[0];
  EXPECT_GT(warnings[0].size(), std::string_view("vision: ppyoloe_plus_s 模型加载失败：模型解析失败：").size());
  EXPECT_EQ(warnings[0].find(".cpp"), std::string::npos) << warnings[0];
  EXPECT_EQ(reads_, 1);
}

TEST_F(ModelFiles, YoloxShapedModelsLoadAtTheirFamilySize) {
  pin("yolox_nano", generated_model("yolox_416.onnx"));
  pin("yolox_s", generated_model("yolox_640.onnx"));
  pin("yolox_m", generated_model("yolox_416.onnx"));  // a 416 export where 640 is expected
  auto models = opencv_store();
  const LogCapture log = LogCapture::of_target(kTarget);
  for (const auto& [family, size] : {std::pair{"yolox_nano", 416}, std::pair{"yolox_s", 640}}) {
    SCOPED_TRACE(family);
    const auto model = models->yolox_model_for(family);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->input_size, static_cast<std::uint32_t>(size));
    EXPECT_EQ(model->model_id, std::string(family) + "_ocvdnn");
    std::lock_guard lock(model->mutex);
    const std::vector<OnnxTensor> input{
        OnnxTensor::floats({1, 3, size, size}, std::vector<float>(std::size_t(3) * size * size, 0.5f))};
    const auto out = model->engine->run(input);
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_EQ(out->size(), 1u);
    const std::int64_t cells = (size / 8) * (size / 8) + (size / 16) * (size / 16) + (size / 32) * (size / 32);
    EXPECT_EQ((*out)[0].shape, (std::vector<std::int64_t>{1, cells, 85}));
  }
  EXPECT_EQ(models->yolox_model_for("yolox_m"), nullptr);
  const auto warnings = log.messages("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("vision: yolox_m 模型加载失败：模型输入声明失败：")) << warnings[0];
}

}  // namespace
