// The keyboard wedge against a real X server (a private Xvfb) and a real window that prints the keys
// it receives, and its failures: no xdotool, no display, a child that does not end.
#include <cerrno>
#include <sstream>
#include <string>

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/dimensioning/dispatch/dim_dispatch.hpp"
#include "core/platform/process.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb_display.hpp"
#include "tests/unit/dimensioning/dispatch_test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::dimensioning;
using namespace dispatch_test;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using nlohmann::json;

// The Tk window of tests/fakes/wedge_window.tcl on a display; it holds the keyboard focus once built.
class WedgeWindow {
 public:
  explicit WedgeWindow(const std::string& display) {
    platform::Command command;
    command.program = "wish";
    command.args = {(corvane::testing::fakes_dir() / "wedge_window.tcl").string()};
    command.env.set("DISPLAY", display);
    command.std_out = platform::Output::pipe();
    command.std_err = platform::Output::discard();
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error(child.error().text);
    child_ = std::move(*child);
    out_ = child_.take_stdout_pipe();
    const std::string line = corvane::testing::read_line_within(out_.get(), 60s);
    if (line != "ready\n") throw std::runtime_error("the wedge window did not take the focus: " + line);
  }

  // The characters of the key presses before the first press of `marker` (a key without characters),
  // Return as "\r". Gives up (with what came so far) when no key arrives for a minute.
  std::string typed_until(const std::string& marker) {
    std::string typed;
    for (;;) {
      const std::string line = corvane::testing::read_line_within(out_.get(), 60s);
      if (line.empty()) {
        ADD_FAILURE() << "no marker key; typed so far: " << typed;
        return typed;
      }
      std::istringstream words(line);
      std::string word, keysym, codes;
      words >> word >> keysym >> codes;
      if (keysym == marker) return typed;
      if (codes == "-") continue;  // a modifier
      std::istringstream list(codes);
      for (std::string code; std::getline(list, code, ',');)
        text::append_utf8(typed, static_cast<char32_t>(std::stoul(code)));
    }
  }

 private:
  platform::Child child_;
  UniqueFd out_;
};

TEST(DispatchWedge, TypesTheTextOnceAndExactlyThenEnterOnlyWhenAsked) {
  TempDir dir;
  corvane::testing::XvfbDisplay display(dir / "xvfb.txt");
  ScopedEnv display_env("DISPLAY", display.name().c_str());
  WedgeWindow window(display.name());
  // A desk layout with the non-ASCII letter on a key of its own. Letters of no key are typed by
  // xdotool through a short-lived remapping that a busy window may read after it was undone.
  platform::Command keymap{.program = corvane::testing::kPython,
                           .args = {(corvane::testing::fakes_dir() / "desk_keymap.py").string(), "eacute"}};
  keymap.std_err = platform::Output::capture();
  auto mapped = platform::run(keymap, 60s);
  ASSERT_TRUE(mapped && mapped->success()) << (mapped ? mapped->std_err : mapped.error().text);

  // Braces, parentheses, plus and quotes are plain text here: nothing is escaped for a script.
  json record = dispatch_test_sample("t", "S");
  record["subject_ref"] = "L'été {1+1} (x)";
  config::DimDispatchSection section;
  section.wedge_template = "{REF}\t{L}+{nope}\"";
  const std::string text = "L'été {1+1} (x)\t100+{nope}\"";

  const auto marker = [&] {
    auto pressed = platform::run({.program = "xdotool", .args = {"key", "F12"}}, 60s);
    ASSERT_TRUE(pressed && pressed->success());
  };
  EXPECT_EQ(wedge_send_keys(section, record, {}, {}), "ok");
  marker();
  EXPECT_EQ(window.typed_until("F12"), text + "\r");

  section.wedge_enter = false;
  EXPECT_EQ(wedge_send_keys(section, record, {}, {}), "ok");
  marker();
  EXPECT_EQ(window.typed_until("F12"), text);
}

TEST(DispatchWedge, WithoutXdotoolTheStartFails) {
  StubPath empty(/*keep_system_path=*/false);
  config::DimDispatchSection section;
  EXPECT_EQ(wedge_send_keys(section, dispatch_test_sample("t", "S"), {}, {}),
            "error: xdotool spawn failed: No such file or directory");
}

TEST(DispatchWedge, WithoutADisplayXdotoolFailsAndNothingHangs) {
  ScopedEnv no_display("DISPLAY", nullptr);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  config::DimDispatchSection section;
  EXPECT_THAT(wedge_send_keys(section, dispatch_test_sample("t", "S"), {}, {}),
              ::testing::StartsWith("error: xdotool exited exit code: "));
}

TEST(DispatchWedge, AChildPastTheLimitIsKilledAndReaped) {
  StubPath stubs;
  const auto pid_file = stubs.file("pid");
  stubs.add("xdotool", "echo $$ > '" + pid_file.string() + ".part'\nmv '" + pid_file.string() + ".part' '" +
                           pid_file.string() + "'\nexec /bin/sleep 600\n");
  config::DimDispatchSection section;
  DispatchEnv env;
  env.wedge_limit = 5s;
  EXPECT_EQ(wedge_send_keys(section, dispatch_test_sample("t", "S"), {}, env), "error: xdotool timed out");
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << "the stub did not start within the limit";
  const pid_t pid = std::stoi(read_file(pid_file));
  // Reaped: not even a zombie is left under that pid.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
