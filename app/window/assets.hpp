#pragma once
// The compiled-in files the window serves under hub://app/, and the tray icon.
#include <span>
#include <string_view>

namespace corvane::app {

struct PageAsset {
  std::string_view name;  // "index.html", "app.js", ...
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

std::span<const PageAsset> page_assets();
// The asset for the path of a hub://app/ address ("" and "/" mean index.html); null when unknown.
const PageAsset* find_page_asset(std::string_view path);
// The page's Content-Security-Policy, sent with every answer.
std::string_view page_csp();
// 32 x 32 RGBA PNG.
std::span<const unsigned char> tray_icon_png();

}  // namespace corvane::app
