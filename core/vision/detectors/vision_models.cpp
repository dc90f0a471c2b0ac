#include "core/vision/detectors/vision_models.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "core/base/atomic_file.hpp"
#include "core/base/hash.hpp"
#include "core/logging/logging.hpp"
#include "core/records/edge_automation.hpp"

// The pinned digests come from the build's settings (core/CMakeLists.txt); empty: not delivered.
#ifndef CORVANE_MODEL_SHA256_YOLOX_NANO
#define CORVANE_MODEL_SHA256_YOLOX_NANO ""
#endif
#ifndef CORVANE_MODEL_SHA256_YOLOX_S
#define CORVANE_MODEL_SHA256_YOLOX_S ""
#endif
#ifndef CORVANE_MODEL_SHA256_YOLOX_M
#define CORVANE_MODEL_SHA256_YOLOX_M ""
#endif
#ifndef CORVANE_MODEL_SHA256_PICODET_S
#define CORVANE_MODEL_SHA256_PICODET_S ""
#endif
#ifndef CORVANE_MODEL_SHA256_PPYOLOE_PLUS_S
#define CORVANE_MODEL_SHA256_PPYOLOE_PLUS_S ""
#endif
#ifndef CORVANE_MODEL_SHA256_DINOV2_VITS14
#define CORVANE_MODEL_SHA256_DINOV2_VITS14 ""
#endif
#ifndef CORVANE_MODEL_SHA256_RTMPOSE_M
#define CORVANE_MODEL_SHA256_RTMPOSE_M ""
#endif

namespace corvane::vision {
namespace {

const logging::Logger kLog{"corvane_core::vision::models"};

struct SharedFamily {
  std::string_view name;
  OnnxBackendConfig (*config)();
};
constexpr std::array<SharedFamily, 2> kSharedFamilies{{
    {"picodet_s", picodet_s_config},
    {"ppyoloe_plus_s", ppyoloe_plus_s_config},
}};

struct YoloxFamily {
  std::string_view name;
  std::uint32_t input_size;
  std::string_view model_id;
};
constexpr std::array<YoloxFamily, 3> kYoloxFamilies{{
    {"yolox_s", 640, "yolox_s_ocvdnn"},
    {"yolox_m", 640, "yolox_m_ocvdnn"},
    {"yolox_nano", 416, "yolox_nano_ocvdnn"},
}};
static_assert(std::ranges::all_of(kYoloxFamilies, [](const YoloxFamily& f) {
  return f.model_id.size() == f.name.size() + kEngineSuffix.size() && f.model_id.starts_with(f.name) &&
         f.model_id.ends_with(kEngineSuffix);
}));

template <class Family, std::size_t N>
const Family* family_named(const std::array<Family, N>& families, std::string_view name) {
  const auto it = std::ranges::find(families, name, &Family::name);
  return it == families.end() ? nullptr : &*it;
}

}  // namespace

const PinnedModelTable& built_in_model_table() {
  static const PinnedModelTable table{
      {"yolox_nano", "yolox_nano.onnx", 416, CORVANE_MODEL_SHA256_YOLOX_NANO},
      {"yolox_s", "yolox_s.onnx", 640, CORVANE_MODEL_SHA256_YOLOX_S},
      {"yolox_m", "yolox_m.onnx", 640, CORVANE_MODEL_SHA256_YOLOX_M},
      {"picodet_s", "picodet_s_416_coco_lcnet_nopost.onnx", 416, CORVANE_MODEL_SHA256_PICODET_S},
      {"ppyoloe_plus_s", "ppyoloe_plus_s_nopost.onnx", 640, CORVANE_MODEL_SHA256_PPYOLOE_PLUS_S},
      {"dinov2_vits14", "dinov2_vits14.onnx", 0, CORVANE_MODEL_SHA256_DINOV2_VITS14},
      {"rtmpose_m", "rtmpose_m_256x192.onnx", 0, CORVANE_MODEL_SHA256_RTMPOSE_M},
  };
  return table;
}

const PinnedModel* find_pinned_model(const PinnedModelTable& table, std::string_view id) {
  const auto it = std::ranges::find(table, id, &PinnedModel::id);
  return it == table.end() ? nullptr : &*it;
}

std::filesystem::path model_dir() { return edge::vision_cache_dir("VISION_MODEL_DIR", "models"); }

std::optional<std::string> read_model_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<VerifiedModel> pinned_model_path(const PinnedModelTable& table, std::string_view id,
                                               const ModelFileReader& read) {
  const PinnedModel* row = find_pinned_model(table, id);
  if (row == nullptr || row->sha256.empty()) return std::nullopt;
  std::filesystem::path path = model_dir() / row->file_name;
  auto bytes = read(path);
  if (!bytes) return std::nullopt;
  if (sha256_hex(*bytes) != row->sha256) {
    kLog.warn("vision: {} 哈希与钉版不符，拒载（路径 {}）", row->file_name, path.string());
    return std::nullopt;
  }
  return VerifiedModel{std::move(path), std::move(*bytes)};
}

Result<std::shared_ptr<SharedOnnxDetector>> load_onnx_detector(const VerifiedModel& model,
                                                               const OnnxBackendConfig& config, OnnxLoader& loader) {
  auto engine = load_onnx_engine(model.data(), config.input_width, config.input_height, config.extra_input, loader);
  if (!engine) return std::unexpected(engine.error());
  return std::make_shared<SharedOnnxDetector>(config, std::move(*engine));
}

Result<std::shared_ptr<YoloxModel>> load_onnx_model(const VerifiedModel& model, std::uint32_t input_size,
                                                    std::string_view model_id, OnnxLoader& loader) {
  auto engine = load_onnx_engine(model.data(), input_size, input_size, ExtraInput::None, loader);
  if (!engine) return std::unexpected(engine.error());
  return std::make_shared<YoloxModel>(std::move(*engine), model_id, input_size);
}

ModelStore::ModelStore(PinnedModelTable table, ModelFileReader read, OnnxLoader& loader)
    : table_(std::move(table)), read_(std::move(read)), loader_(loader) {}

template <class T, class Load>
std::shared_ptr<T> ModelStore::entry(Cache<T>& cache, std::string_view family, const Load& load) {
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return nullptr;
  if (const auto it = cache.entries.find(family); it != cache.entries.end()) return it->second;
  try {
    std::shared_ptr<T> loaded;
    if (const auto file = pinned_model_path(table_, family, read_)) {
      auto made = load(*file);
      if (made) {
        loaded = std::move(*made);
      } else {
        kLog.warn("vision: {} 模型加载失败：{}", family, made.error().text);
      }
    }  // the file's bytes are dropped here, the load done
    cache.entries.emplace(std::string(family), loaded);
    return loaded;
  } catch (const std::exception& e) {
    // A load that ended abnormally may have left the cache half-written: it gives nothing from now on.
    cache.poisoned = true;
    kLog.error("vision: {} 模型加载异常中止，同一缓存的模型停用至程序重启：{}", family, e.what());
  } catch (...) {
    cache.poisoned = true;
    kLog.error("vision: {} 模型加载异常中止，同一缓存的模型停用至程序重启", family);
  }
  return nullptr;
}

std::shared_ptr<DetectionBackend> ModelStore::load_picodet_or_ppyoloe(std::string_view family) {
  const SharedFamily* known = family_named(kSharedFamilies, family);
  if (known == nullptr) return nullptr;
  const OnnxBackendConfig config = known->config();
  auto detector = entry(shared_, known->name,
                        [&](const VerifiedModel& file) { return load_onnx_detector(file, config, loader_); });
  if (!detector) return nullptr;
  return std::make_shared<OnnxDetectionBackend>(std::move(detector));
}

std::shared_ptr<YoloxModel> ModelStore::yolox_model_for(std::string_view family) {
  const YoloxFamily* known = family_named(kYoloxFamilies, family);
  if (known == nullptr) return nullptr;
  return entry(yolox_, known->name, [&](const VerifiedModel& file) {
    return load_onnx_model(file, known->input_size, known->model_id, loader_);
  });
}

ModelStore& built_in_model_store() {
  static ModelStore store(built_in_model_table());
  return store;
}

}  // namespace corvane::vision
