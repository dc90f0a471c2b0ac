#pragma once
// The model files of the detection tests: the models tests/fakes/models/make_models.py writes into
// the build tree (the onnx_models ctest fixture), and a fixture with a model folder of its own
// (VISION_MODEL_DIR), a copy of the built-in table with no digest pinned, a reader that counts the
// files it reads, a scripted loader and the stores' clock.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/hash.hpp"
#include "core/vision/detectors/vision_models.hpp"
#include "tests/fakes/fake_onnx_loader.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::testing {

// The bytes of a generated model; fails the test when the file is missing.
inline std::string generated_model(const std::string& name) {
  const auto path = test_binary_dir() / "models" / name;
  const std::string bytes = read_file(path);
  EXPECT_FALSE(bytes.empty()) << path << " is missing: run the onnx_test_models ctest first";
  return bytes;
}

class ModelFiles : public ::testing::Test {
 protected:
  ModelFiles() {
    for (auto& row : table_) row.sha256.clear();
  }

  // Writes `bytes` as the file of `id` and pins their digest.
  void pin(std::string_view id, const std::string& bytes) {
    pin_digest(id, sha256_hex(bytes));
    write(id, bytes);
  }
  void pin_digest(std::string_view id, std::string digest) {
    for (auto& row : table_) {
      if (row.id == id) row.sha256 = digest;
    }
  }
  std::filesystem::path file_of(std::string_view id) const {
    return dir_.path() / std::string(vision::find_pinned_model(table_, id)->file_name);
  }
  void write(std::string_view id, const std::string& bytes) const { write_file(file_of(id), bytes); }
  // Writes the file again with a modification time of its own, as a replaced file has: the same
  // bytes written twice within one tick of the file system's clock would not show the change.
  void rewrite(std::string_view id, const std::string& bytes) {
    write(id, bytes);
    const timespec times[2] = {{1'600'000'000 + ++rewrites_, 0}, {1'600'000'000 + rewrites_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_of(id).c_str(), times, 0), 0);
  }

  vision::ModelFileReader reader() {
    return [this](const std::filesystem::path& path) {
      ++reads_;
      return vision::read_model_file(path);
    };
  }
  // A store loading through the scripted loader, and one loading through OpenCV.
  std::unique_ptr<vision::ModelStore> store() {
    return std::make_unique<vision::ModelStore>(table_, reader(), loader_, clock_);
  }
  std::unique_ptr<vision::ModelStore> opencv_store() {
    return std::make_unique<vision::ModelStore>(table_, reader(), vision::opencv_onnx_loader(), clock_);
  }

  TempDir dir_;
  ScopedEnv env_{"VISION_MODEL_DIR", dir_.path().c_str()};
  vision::PinnedModelTable table_ = vision::built_in_model_table();
  std::atomic<int> reads_{0};
  FakeOnnxLoader loader_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  int rewrites_ = 0;
};

}  // namespace corvane::testing
