#pragma once
// The tray icon as an org.kde.StatusNotifierItem on the session bus, with its menu as a
// com.canonical.dbusmenu object. Registers with the StatusNotifierWatcher whenever one appears.
// Built and used on the GTK thread only (its D-Bus handlers run on that thread's main loop).
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "core/base/result.hpp"

namespace corvane::app {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayOptions {
  std::string id;     // the item's Id (the bundle identifier)
  std::string title;  // Title and the tooltip's title
  std::vector<TrayMenuItem> menu;
  std::span<const unsigned char> icon_png;  // 32 x 32 RGBA
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void()> on_activate;  // primary (left) click
};

inline constexpr std::string_view kTrayIconUndecodable = "托盘图标解码失败";

class StatusNotifierTray : public TrayTooltip {
 public:
  // Errors: kTrayIconUndecodable (kind kBuiltInAssetBroken) for the icon, otherwise the D-Bus error
  // (no session bus, export failed).
  static Result<std::shared_ptr<StatusNotifierTray>> create(TrayOptions options);
  ~StatusNotifierTray() override;
  void set_tooltip(std::string text) override;
  // Sends what is queued on the bus (answers to the last calls) before the process ends.
  void flush();

  struct Impl;

 private:
  explicit StatusNotifierTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::app
