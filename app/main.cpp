// Entry of the tray program: the start order, then the window's event loop on this thread.
#include <cstdio>
#include <string>
#include <vector>

#include <pthread.h>

#include <fmt/core.h>

#include "app/feature_wiring.hpp"
#include "app/startup.hpp"
#include "app/window/assets.hpp"
#include "app/window/desktop.hpp"
#include "core/env/brand.hpp"
#include "core/logging/logging.hpp"
#include "core/platform/single_instance.hpp"

namespace {

using namespace corvane;

// The compiled-in context (page assets) is checked on a thread with an 8 MiB stack.
void build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  // process-wide: the process's main thread
  static bool complete = false;
  const int created = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        complete =
            app::find_page_asset("index.html") != nullptr && !app::page_csp().empty() && !app::tray_icon_png().empty();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (created != 0) app::fatal_exit("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!complete) app::fatal_exit("Corvane 启动失败: 内嵌的应用上下文在创建时出错");
}

}  // namespace

int main(int argc, char** argv) {
  app::prepare_toolkit_environment();
  if (auto logging_ready = logging::init_logging(); !logging_ready) {
    std::fprintf(stderr, "[hub] 日志初始化失败: %s\n", logging_ready.error().text.c_str());
  }
  app::install_panic_hook();

  app::StartOptions options;
  options.args.assign(argv + 1, argv + argc);
  options.hooks = app::startup_hooks();
  auto started = app::run_start_order(options);
  if (!started) app::fatal_exit(started.error().text);

  // A second start hands over to the running one and leaves, having written nothing.
  const env::BrandRecord brand = env::build_brand_record();
  const std::string identifier = brand.identifier.value_or("com.quillory.corvane");
  auto folder = platform::runtime_folder();
  if (!folder) app::fatal_exit(fmt::format("Corvane 启动失败: {}", folder.error().text));
  auto instance = platform::SingleInstance::acquire(*folder, identifier);
  if (!instance) app::fatal_exit(fmt::format("Corvane 启动失败: {}", instance.error().text));
  if (!*instance) return 0;

  build_context();

  app::DesktopSetup setup;
  setup.start = std::move(*started);
  setup.argv.assign(argv, argv + argc);
  setup.instance = std::move(*instance);
  app::run_desktop(std::move(setup));
}
