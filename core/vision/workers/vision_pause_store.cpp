/*
 * Keeps detector pauses in a JSON file and adds, lists or clears them per camera. Adding and
 * clearing take the store's write lock, then read the file, change the list and write it back in
 * one job on the blocking pool; listing reads without the lock. Keys start with the camera id and
 * a separator, and selection by camera rests on that prefix.
 */
#include "core/vision/workers/vision_pause_store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::vision {
namespace {

// The separator is part of the prefix, so camera "cam1" does not match the key "cam10|x".
std::string camera_prefix(std::string_view camera_id) {
  std::string prefix(camera_id);
  prefix.push_back('|');
  return prefix;
}

bool usable_camera_id(std::string_view camera_id) { return camera_id.find('|') == std::string_view::npos; }

}  // namespace

DetectPauseStore::DetectPauseStore(std::filesystem::path folder, PauseFileWriter writer)
    : folder_(std::move(folder)), writer_(std::move(writer)) {}

std::vector<std::string> parse_pause_keys(std::string_view text) {
  // Text that does not parse becomes null, which then leaves by the same exit as any other
  // non-array.
  const nlohmann::json value = codec::parse_json(text).value_or(nullptr);
  if (!value.is_array()) return {};
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (const auto& element : value) {
    // One wrong element discards the whole list, also the keys already collected.
    if (!element.is_string()) return {};
    keys.push_back(element.get<std::string>());
  }
  return keys;
}

std::vector<std::string> read_detect_pause_store(const DetectPauseStore& store) {
  std::ifstream in(store.file(), std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that broke off may have delivered only part of the text, so it counts as no keys.
  if (in.bad()) return {};
  return parse_pause_keys(text);
}

void write_detect_pause_store(const DetectPauseStore& store, const std::vector<std::string>& keys) {
  const std::string text = codec::json_text(nlohmann::json(keys));
  if (store.writer()) {
    (void)store.writer()(store.file(), text);
  } else {
    (void)write_file_atomic(store.file(), text);
  }
}

boost::asio::awaitable<std::vector<std::string>> read_pause_keys(DetectPauseStore& store) {
  co_return co_await runtime::run_blocking([&store] { return read_detect_pause_store(store); });
}

boost::asio::awaitable<void> add_detect_pause(DetectPauseStore& store, std::string_view camera_id,
                                              std::string_view detector_code) {
  if (!usable_camera_id(camera_id)) co_return;
  std::string key = camera_prefix(camera_id);
  key.append(detector_code);
  // The guard lives until the coroutine ends, so the lock covers both the read and the write. The
  // job may refer to key because this frame waits for it.
  auto guard = co_await store.lock().write();
  co_await runtime::run_blocking([&store, &key] {
    std::vector<std::string> keys = read_detect_pause_store(store);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(key);
    write_detect_pause_store(store, keys);
  });
}

boost::asio::awaitable<std::vector<std::string>> paused_keys_for_camera(DetectPauseStore& store,
                                                                        std::string_view camera_id) {
  if (!usable_camera_id(camera_id)) co_return std::vector<std::string>{};
  const std::string prefix = camera_prefix(camera_id);
  std::vector<std::string> keys = co_await read_pause_keys(store);
  std::erase_if(keys, [&](const std::string& key) { return !key.starts_with(prefix); });
  co_return keys;
}

boost::asio::awaitable<void> clear_camera_pauses(DetectPauseStore& store, std::string_view camera_id) {
  if (!usable_camera_id(camera_id)) co_return;
  const std::string prefix = camera_prefix(camera_id);
  auto guard = co_await store.lock().write();
  co_await runtime::run_blocking([&store, &prefix] {
    std::vector<std::string> keys = read_detect_pause_store(store);
    const auto dropped = std::erase_if(keys, [&](const std::string& key) { return key.starts_with(prefix); });
    // If no key matched, the file is left untouched, and a missing one is not created.
    if (dropped > 0) write_detect_pause_store(store, keys);
  });
}

}  // namespace corvane::vision
