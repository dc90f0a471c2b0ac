#pragma once
// Model files and their loading. The pinned table names every model (id, file name, input side) with
// the SHA-256 its file must have; files come only from the model folder and only when their bytes
// match. A `ModelStore` keeps each detection family's loaded model for its own life. A family whose
// file is missing, refused or fails to load is absent (callers get nothing), and is tried again
// only when its file has changed (size, modification time or the file itself), looked at no more
// often than a back-off allows: a repaired or replaced file is picked up without a restart, while an
// unchanged broken one is never read twice. One family's failure, a load that throws included,
// never affects another. `built_in_model_store()` is the program's store over the built-in table.
// Detectors reach a store only through their `DetectorLoaders`.
//
// Threads: a store is used from any thread. Its loads block (a file of up to about 100 MB read,
// hashed and parsed), so they run inside detector construction on the compute pool, never on a task
// runtime thread. Each of the store's two caches holds its lock over the file check and the whole
// load: a second request to the same cache waits; the two caches are independent.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/vision/detectors/onnx_loader.hpp"
#include "core/vision/detectors/vision_onnx_backend.hpp"
#include "core/vision/onnx/onnx_engine.hpp"

namespace corvane::vision {

struct PinnedModel {
  std::string_view id;
  std::string_view file_name;
  std::uint32_t input_size = 0;  // square side the model is loaded at; 0: no loader uses it
  std::string sha256;            // 64 lower-case hex digits; empty: the file is not delivered
};
using PinnedModelTable = std::vector<PinnedModel>;

// The seven models, with the digests this build was configured with (CORVANE_MODEL_SHA256_<ID>,
// all empty by default).
const PinnedModelTable& built_in_model_table();

// The row of `id` (exact, case-sensitive match), or null.
const PinnedModel* find_pinned_model(const PinnedModelTable& table, std::string_view id);

// VISION_MODEL_DIR when set and not empty, else $HOME/.cache/quillory-vision/models ("." for an
// unset HOME); recomputed on every call, never created.
std::filesystem::path model_dir();

// A model file whose bytes matched its pinned digest: the loaders parse exactly these bytes, so a
// file swapped after the check is never loaded.
struct VerifiedModel {
  std::filesystem::path path;
  std::string bytes;

  std::span<const std::uint8_t> data() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
};

// The whole file, or none when it cannot be read (missing, access denied, a folder).
using ModelFileReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;
std::optional<std::string> read_model_file(const std::filesystem::path& path);

// The model folder's file of `id` when the row exists and its digest is set; none otherwise (such a
// model can never load).
std::optional<std::filesystem::path> pinned_model_file(const PinnedModelTable& table, std::string_view id);

// The model folder's file of `id` with its bytes, when the row exists, its digest is set and the
// file's SHA-256 equals it. An empty digest gives none without reading anything; an unreadable
// file gives none without a line; a mismatch gives none and the warning
// "vision: {file name} 哈希与钉版不符，拒载（路径 {path}）". Checks afresh on every call.
std::optional<VerifiedModel> pinned_model_path(const PinnedModelTable& table, std::string_view id,
                                               const ModelFileReader& read = read_model_file);

// A loaded YOLOX network: shared by reference count between the store's cache and every handle on
// it. Runs on it are serialised by `mutex`; an abnormal end of a run sets `poisoned` for good.
struct YoloxModel {
  YoloxModel(std::unique_ptr<OnnxEngine> engine, std::string_view model_id, std::uint32_t input_size)
      : model_id(model_id), input_size(input_size), engine(std::move(engine)) {}

  const std::string_view model_id;  // static text, e.g. "yolox_s_ocvdnn"
  const std::uint32_t input_size;   // S: the input is [1, 3, S, S]
  std::mutex mutex;
  bool poisoned = false;               // under mutex
  std::unique_ptr<OnnxEngine> engine;  // used only under mutex
};

// The shared detector of `config` from verified bytes; the error is one of load_onnx_engine's texts.
Result<std::shared_ptr<SharedOnnxDetector>> load_onnx_detector(const VerifiedModel& model,
                                                               const OnnxBackendConfig& config,
                                                               OnnxLoader& loader = opencv_onnx_loader());
// A YOLOX network at input S x S from verified bytes (the same steps and texts, no second input).
Result<std::shared_ptr<YoloxModel>> load_onnx_model(const VerifiedModel& model, std::uint32_t input_size,
                                                    std::string_view model_id,
                                                    OnnxLoader& loader = opencv_onnx_loader());

// What a look at a model file sees: whether it is there, its size, modification time and identity.
struct ModelFileStamp {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ModelFileStamp&) const = default;
};
// Never fails: a file that cannot be looked at is not there.
ModelFileStamp model_file_stamp(const std::optional<std::filesystem::path>& file);

// Waits after a failed model attempt: the first look again after kModelRetryFirst, each look that
// finds the file unchanged doubling the wait up to kModelRetryLongest.
inline constexpr std::chrono::seconds kModelRetryFirst{30};
inline constexpr std::chrono::seconds kModelRetryLongest{600};

// When a model that is not loaded is tried (again). Not thread-safe: its owner's lock guards it.
class ModelRetry {
 public:
  // The file's stamp when an attempt is due now, none when it is not: the first request is due; after
  // a failure, a request before the wait is over is not (and touches nothing), and one after it is
  // due only when the file's stamp differs from the failed attempt's (an unchanged file lengthens
  // the wait).
  std::optional<ModelFileStamp> due(const std::optional<std::filesystem::path>& file, MonoTime now);
  // The attempt that `due` allowed failed; `stamp` is what `due` returned for it.
  void failed(const ModelFileStamp& stamp, MonoTime now);
  bool failed_before() const { return failed_; }

 private:
  bool failed_ = false;
  ModelFileStamp stamp_;
  MonoTime next_look_{};
  std::chrono::seconds wait_{kModelRetryFirst};
};

// The intrusion detector's own network, loaded by its first user and kept once loaded; while it is
// not, `retry` says when the file is tried again.
struct IntrusionNetworkSlot {
  std::mutex mutex;
  std::shared_ptr<YoloxModel> network;  // under mutex; never replaced once set
  ModelRetry retry;                     // under mutex
};

class ModelStore {
 public:
  explicit ModelStore(PinnedModelTable table, ModelFileReader read = read_model_file,
                      OnnxLoader& loader = opencv_onnx_loader(),
                      std::shared_ptr<const Clock> clock = system_clock_ptr());
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;

  // A new handle on the loaded "picodet_s" or "ppyoloe_plus_s" model; null for any other name (at
  // once, without the lock), and while the family's file is missing or refused or its load failed
  // (the warning "vision: {family} 模型加载失败：{error}" once per attempt; a throw logs an error).
  std::shared_ptr<DetectionBackend> load_picodet_or_ppyoloe(std::string_view family);
  // The loaded "yolox_s", "yolox_m" (S 640) or "yolox_nano" (S 416) network, by the same rules.
  std::shared_ptr<YoloxModel> yolox_model_for(std::string_view family);

  IntrusionNetworkSlot& intrusion_network() { return intrusion_; }
  const PinnedModelTable& table() const { return table_; }
  // What the store reads files and loads models with, for loads kept outside its caches.
  const ModelFileReader& reader() const { return read_; }
  OnnxLoader& loader() const { return loader_; }
  const Clock& clock() const { return *clock_; }

 private:
  // A family's entry: its model once loaded; until then, when to try again.
  template <class T>
  struct Entry {
    std::shared_ptr<T> model;
    ModelRetry retry;
  };
  template <class T>
  struct Cache {
    std::mutex mutex;
    std::map<std::string, Entry<T>, std::less<>> entries;  // under mutex
  };
  // The family's model, loading it under the cache's lock when an attempt is due.
  template <class T, class Load>
  std::shared_ptr<T> entry(Cache<T>& cache, std::string_view family, const Load& load);

  const PinnedModelTable table_;
  const ModelFileReader read_;
  OnnxLoader& loader_;
  const std::shared_ptr<const Clock> clock_;
  Cache<SharedOnnxDetector> shared_;
  Cache<YoloxModel> yolox_;
  IntrusionNetworkSlot intrusion_;
};

// The program's one store, over the built-in table, for the life of the process.
ModelStore& built_in_model_store();

}  // namespace corvane::vision
