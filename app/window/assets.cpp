#include "app/window/assets.hpp"

namespace corvane::app {

const PageAsset* find_page_asset(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const PageAsset& asset : page_assets()) {
    if (asset.name == path) return &asset;
  }
  return nullptr;
}

}  // namespace corvane::app
