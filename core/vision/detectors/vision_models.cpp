/*
 * Loads the pinned detection models from disk and keeps them, loading a file only if its SHA-256
 * matches the table. A request names a family; the store looks it up in a fixed list, then goes
 * through `entry`, which returns the cached model or tries a load. A load reads the bytes, checks
 * their digest and parses those same bytes. When an attempt fails, `ModelRetry` remembers the
 * file's stamp and spaces out later looks. A caller sees failure as a null pointer; the reason
 * goes to the log, except for a file that is undelivered or unreadable.
 */
#include "core/vision/detectors/vision_models.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <sys/stat.h>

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

// A family whose settings come from a function; adding a row is enough for
// `load_picodet_or_ppyoloe` to accept the name.
struct SharedFamily {
  std::string_view name;
  OnnxBackendConfig (*config)();
};
constexpr std::array<SharedFamily, 2> kSharedFamilies{{
    {"picodet_s", picodet_s_config},
    {"ppyoloe_plus_s", ppyoloe_plus_s_config},
}};

// The size here is what the YOLOX loader uses; `input_size` of the pinned table is not read for
// it, so the two must be kept in step.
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
// The lengths must add up as well as both ends match, so each id is exactly name plus suffix: 7 +
// 7 characters make the 14 of "yolox_s_ocvdnn". A mistyped row stops the build.
static_assert(std::ranges::all_of(kYoloxFamilies, [](const YoloxFamily& f) {
  return f.model_id.size() == f.name.size() + kEngineSuffix.size() && f.model_id.starts_with(f.name) &&
         f.model_id.ends_with(kEngineSuffix);
}));

// The pointer leads into a constant table that lives as long as the process, so callers may keep
// its string views.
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

std::optional<std::filesystem::path> pinned_model_file(const PinnedModelTable& table, std::string_view id) {
  // An undelivered model stops here, before a path is built, so its retry stamp is that of an
  // absent file.
  const PinnedModel* row = find_pinned_model(table, id);
  if (row == nullptr || row->sha256.empty()) return std::nullopt;
  return model_dir() / row->file_name;
}

std::optional<VerifiedModel> pinned_model_path(const PinnedModelTable& table, std::string_view id,
                                               const ModelFileReader& read) {
  auto file = pinned_model_file(table, id);
  if (!file) return std::nullopt;
  // Not null: `pinned_model_file` has just found this row in the same table.
  const PinnedModel* row = find_pinned_model(table, id);
  std::filesystem::path path = std::move(*file);
  auto bytes = read(path);
  if (!bytes) return std::nullopt;
  // The comparison is by exact text, so a pinned digest in upper case would never match.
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

// No path and a failed `stat` both give the default stamp. Two looks at an absent file therefore
// compare equal, and the file appearing counts as a change.
ModelFileStamp model_file_stamp(const std::optional<std::filesystem::path>& file) {
  struct stat info{};
  if (!file || ::stat(file->c_str(), &info) != 0) return {};
  return ModelFileStamp{.exists = true,
                        .size = static_cast<std::uint64_t>(info.st_size),
                        .modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
                        .device = static_cast<std::uint64_t>(info.st_dev),
                        .inode = static_cast<std::uint64_t>(info.st_ino)};
}

// With a file that stays as it was, the waits run 30, 60, 120, 240, 480 and then 600 s, the
// doubled 960 being capped.
std::optional<ModelFileStamp> ModelRetry::due(const std::optional<std::filesystem::path>& file, MonoTime now) {
  if (!failed_) return model_file_stamp(file);
  if (now < next_look_) return std::nullopt;
  ModelFileStamp stamp = model_file_stamp(file);
  // Returns without touching the wait: the caller now makes the attempt and reports a failure
  // through `failed`, which sets the new stamp and wait.
  if (stamp != stamp_) return stamp;
  // The same file that failed: it would fail again. Look less often.
  wait_ = std::min(wait_ * 2, std::chrono::seconds{kModelRetryLongest});
  next_look_ = now + wait_;
  return std::nullopt;
}

void ModelRetry::failed(const ModelFileStamp& stamp, MonoTime now) {
  // A changed file that fails again starts the waits afresh: it is another file.
  failed_ = true;
  // Keeps the stamp taken before the attempt, not a fresh one, so a file replaced during the load
  // still differs at the next look.
  stamp_ = stamp;
  wait_ = kModelRetryFirst;
  next_look_ = now + wait_;
}

// The loader is held by reference and must outlive the store; the table, reader and clock are
// owned or shared.
ModelStore::ModelStore(PinnedModelTable table, ModelFileReader read, OnnxLoader& loader,
                       std::shared_ptr<const Clock> clock)
    : table_(std::move(table)), read_(std::move(read)), loader_(loader), clock_(std::move(clock)) {}

// One path for both caches: a held model returns at once, otherwise `retry` decides whether to
// try. The lock stays held throughout, so two threads asking for one family cannot load it twice.
template <class T, class Load>
std::shared_ptr<T> ModelStore::entry(Cache<T>& cache, std::string_view family, const Load& load) {
  std::lock_guard lock(cache.mutex);
  auto it = cache.entries.find(family);
  // The entry is made before any model exists, because it also has to carry the retry state of a
  // family that fails.
  if (it == cache.entries.end()) it = cache.entries.emplace(std::string(family), Entry<T>{}).first;
  Entry<T>& held = it->second;
  // A loaded model is returned without looking at its file again, so replacing the file later has
  // no effect on this store.
  if (held.model) return held.model;
  const MonoTime now = clock_->mono_now();
  // The stamp is taken before the file is read, so a change made during the load is seen later.
  const std::optional<ModelFileStamp> stamp = held.retry.due(pinned_model_file(table_, family), now);
  // Not due yet: the caller gets null without the file being read or a line being logged.
  if (!stamp) return nullptr;
  try {
    if (const auto file = pinned_model_path(table_, family, read_)) {
      auto made = load(*file);
      if (made) {
        if (held.retry.failed_before()) kLog.info("vision: {} 模型文件已变更，重新加载成功", family);
        // Set only after a successful load, so a failure or throw leaves the entry empty and ready
        // for another attempt.
        held.model = std::move(*made);
        return held.model;
      }
      kLog.warn("vision: {} 模型加载失败：{}", family, made.error().text);
    }  // the file's bytes are dropped here, the load done
  } catch (const std::exception& e) {
    // Nothing of the entry was written: this family waits for its file to change, the others go on.
    kLog.error("vision: {} 模型加载异常中止（模型文件变更后重试）：{}", family, e.what());
  } catch (...) {
    // Catches what is not a `std::exception` too, so that such a throw also reaches `failed` below
    // and starts a wait.
    kLog.error("vision: {} 模型加载异常中止（模型文件变更后重试）", family);
  }
  // Reached by a missing or refused file, a load error and a throw alike. Without it the next
  // request would repeat the whole read and hash at once.
  held.retry.failed(*stamp, now);
  return nullptr;
}

std::shared_ptr<DetectionBackend> ModelStore::load_picodet_or_ppyoloe(std::string_view family) {
  const SharedFamily* known = family_named(kSharedFamilies, family);
  if (known == nullptr) return nullptr;
  // The lambda below refers to this local, which is enough because `entry` calls it before
  // returning.
  const OnnxBackendConfig config = known->config();
  auto detector =
      entry(shared_, known->name, [&](const VerifiedModel& file) { return load_onnx_detector(file, config, loader_); });
  if (!detector) return nullptr;
  // The handle is new for each call while the detector inside is shared, so callers do not load
  // the network again.
  return std::make_shared<OnnxDetectionBackend>(std::move(detector));
}

std::shared_ptr<YoloxModel> ModelStore::yolox_model_for(std::string_view family) {
  const YoloxFamily* known = family_named(kYoloxFamilies, family);
  if (known == nullptr) return nullptr;
  // Passes the table's own `model_id`, since `YoloxModel` keeps just a view of it and needs text
  // that outlives the model.
  return entry(yolox_, known->name, [&](const VerifiedModel& file) {
    return load_onnx_model(file, known->input_size, known->model_id, loader_);
  });
}

ModelStore& built_in_model_store() {
  // process-wide: the installed model files, verified once for the process
  static ModelStore store(built_in_model_table());
  // Built on first use, once even if several threads arrive together, as the language guarantees
  // for a local static.
  return store;
}

}  // namespace corvane::vision
