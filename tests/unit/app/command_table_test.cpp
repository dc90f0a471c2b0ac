#include <atomic>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/command_router.hpp"
#include "app/commands/base_commands.hpp"
#include "app_test_support.hpp"
#include "core/config/hub_config.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using testing::ReplyBox;

TEST(CommandTable, HoldsNinetyNineDistinctCommandsFiftyThreeInline) {
  const auto table = command_table_for_tests();
  ASSERT_EQ(table.size(), 99u);
  std::set<std::string_view> names;
  std::size_t inline_count = 0;
  for (const auto& spec : table) {
    EXPECT_TRUE(spec.name.starts_with("cmd_")) << spec.name;
    EXPECT_GE(spec.name.size(), 12u) << spec.name;
    EXPECT_LE(spec.name.size(), 38u) << spec.name;
    names.insert(spec.name);
    if (spec.mode == RunMode::kInline) ++inline_count;
    EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
  }
  EXPECT_EQ(names.size(), 99u);
  EXPECT_EQ(inline_count, 53u);
}

TEST(CommandTable, RowsCarryTheirArgumentsStateAndMode) {
  const auto* save = find_command("cmd_save_lumetra_settings");
  ASSERT_NE(save, nullptr);
  ASSERT_EQ(save->args.size(), 9u);
  EXPECT_EQ(save->args[3].key, "ringHours");
  EXPECT_EQ(save->args[3].type, ArgType::kI64);
  EXPECT_EQ(save->args[4].type, ArgType::kU64);
  EXPECT_EQ(save->args[7].key, "fps");
  EXPECT_EQ(save->args[7].type, ArgType::kU32);

  const auto* preview = find_command("cmd_start_scale_preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->needs, kNeedHub | kNeedScalePreviews | kNeedApp);
  EXPECT_EQ(preview->mode, RunMode::kTask);

  const auto* startup = find_command("cmd_get_startup_mode");
  ASSERT_NE(startup, nullptr);
  EXPECT_EQ(startup->needs, kNeedStartupMode);

  const auto* rename = find_command("cmd_rename_hub");
  ASSERT_NE(rename, nullptr);
  ASSERT_EQ(rename->args.size(), 2u);
  EXPECT_TRUE(rename->args[0].optional);
  EXPECT_TRUE(rename->args[1].optional);

  const auto* unbind = find_command("cmd_station_unbind");
  ASSERT_NE(unbind, nullptr);
  EXPECT_TRUE(unbind->args.empty());
  EXPECT_EQ(unbind->needs, kNeedHub);
  EXPECT_EQ(unbind->mode, RunMode::kTask);
}

TEST(CommandTable, NearMissesAreNotFound) {
  for (const char* name : {"CMD_GET_HUB_INFO", "cmd_get_Hub_info", "cmd_get_hub_info ", " cmd_get_hub_info",
                           "cmd_get_hub", "cmd_get_hub_inf", "cmd_dimensioning_pad_calibrate_live_x", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
  // Just outside the length window: 11 and 39 bytes.
  EXPECT_EQ(find_command(std::string("cmd_get_hub")), nullptr);
  EXPECT_EQ(find_command(std::string("cmd_dimensioning_pad_calibrate_live").append(39 - 35, 'x')), nullptr);
  // The longest name sits exactly at 38 bytes.
  EXPECT_EQ(std::string_view("cmd_regenerate_standalone_pairing_code").size(), 38u);
  EXPECT_NE(find_command("cmd_regenerate_standalone_pairing_code"), nullptr);
}

struct DecodeCase {
  const char* name;
  const char* command;
  const char* args;
  const char* error_part;  // empty: decodes
};

class DecodeArgs : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeArgs, AcceptsOrNamesCommandAndKey) {
  const auto& c = GetParam();
  const auto* spec = find_command(c.command);
  ASSERT_NE(spec, nullptr);
  auto decoded = decode_args(*spec, nlohmann::json::parse(c.args));
  if (std::string_view(c.error_part).empty()) {
    EXPECT_TRUE(decoded.has_value()) << decoded.error().text;
  } else {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().text.find(c.command), std::string::npos) << decoded.error().text;
    EXPECT_NE(decoded.error().text.find(c.error_part), std::string::npos) << decoded.error().text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeArgs,
    ::testing::Values(
        DecodeCase{"register_ok", "cmd_register_printer", R"({"deviceId":"p1","name":"Z","isDefault":true})", ""},
        DecodeCase{"register_kind_null", "cmd_register_printer",
                   R"({"deviceId":"p1","name":"Z","isDefault":false,"kind":null,"extra":1})", ""},
        DecodeCase{"register_bool_text", "cmd_register_printer", R"({"deviceId":"p1","name":"Z","isDefault":"true"})",
                   "`isDefault`"},
        DecodeCase{"register_no_device", "cmd_register_printer", R"({"name":"Z","isDefault":true})",
                   "missing required key deviceId"},
        DecodeCase{"register_device_null", "cmd_register_printer", R"({"deviceId":null,"name":"Z","isDefault":true})",
                   "`deviceId`"},
        DecodeCase{"raw_bytes", "cmd_remove_printer", R"("bytes")", "deviceId"},
        DecodeCase{"u64_negative", "cmd_get_log_tail", R"({"lines":-1})", "`lines`"},
        DecodeCase{"u64_fraction", "cmd_get_log_tail", R"({"lines":1.5})", "`lines`"},
        DecodeCase{
            "u32_overflow", "cmd_save_lumetra_settings",
            R"({"enabled":true,"sourceType":"usb","device":"d","ringHours":-2,"diskCapGb":1,"width":4294967296,"height":1,"fps":1,"captureAuto":false})",
            "`width`"},
        DecodeCase{
            "lumetra_ok", "cmd_save_lumetra_settings",
            R"({"enabled":true,"sourceType":"usb","device":"d","ringHours":-2,"diskCapGb":1,"width":4294967295,"height":1,"fps":1,"captureAuto":false})",
            ""},
        DecodeCase{"float_from_integer", "cmd_get_paper_change_impact", R"({"deviceId":"p","wIn":4,"hIn":6.5})", ""},
        DecodeCase{"float_text", "cmd_get_paper_change_impact", R"({"deviceId":"p","wIn":"4","hIn":6})", "`wIn`"},
        DecodeCase{"list_ok", "cmd_prune_unselected_printers", R"({"keepIds":["a","b"]})", ""},
        DecodeCase{"list_bad_item", "cmd_prune_unselected_printers", R"({"keepIds":["a",2]})", "`keepIds`"},
        DecodeCase{"object_not_object", "cmd_register_scale", R"({"entry":[1]})", "`entry`"},
        DecodeCase{"json_null", "cmd_station_set_retention", R"({"params":null})", ""},
        DecodeCase{"json_number", "cmd_dimensioning_history_page", R"({"params":7})", ""},
        DecodeCase{"json_array", "cmd_dimensioning_measure", R"({"params":[]})", ""},
        DecodeCase{"json_missing", "cmd_station_set_scene_type", R"({})", "missing required key params"},
        DecodeCase{"no_args_any_input", "cmd_get_hub_info", R"("anything")", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandArgs, OptionalValuesReadAsAbsent) {
  auto decoded = decode_args(*find_command("cmd_set_printer_paper"),
                             nlohmann::json::parse(R"({"deviceId":"p","wIn":null,"hIn":2.5})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->text("deviceId"), "p");
  EXPECT_FALSE(decoded->opt_f32("wIn").has_value());
  EXPECT_FLOAT_EQ(*decoded->opt_f32("hIn"), 2.5f);
}

// A recording body bound to a row that this module does not fill.
TEST(Router, DecodingFailureNeverReachesTheBody) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().c_str());
  ManagedState state;
  state.hub = ws::create_hub_state(config::HubConfig{});
  CommandRouter router(state);
  std::atomic<int> calls{0};
  ASSERT_TRUE(router.bind_inline("cmd_register_printer", [&](const CommandContext& ctx) -> Result<Json> {
    ++calls;
    return Json(ctx.args.opt_text("kind").has_value());
  }));

  ReplyBox bad_bool;
  ASSERT_TRUE(router.route("cmd_register_printer",
                           nlohmann::json::parse(R"({"deviceId":"p","name":"n","isDefault":"true"})"),
                           bad_bool.reply()));
  ReplyBox missing;
  ASSERT_TRUE(
      router.route("cmd_register_printer", nlohmann::json::parse(R"({"name":"n","isDefault":true})"), missing.reply()));
  ReplyBox good;
  ASSERT_TRUE(router.route("cmd_register_printer",
                           nlohmann::json::parse(R"({"deviceId":"p","name":"n","isDefault":true,"kind":null})"),
                           good.reply()));

  auto e1 = bad_bool.wait();
  ASSERT_FALSE(e1.has_value());
  EXPECT_NE(e1.error().text.find("isDefault"), std::string::npos);
  EXPECT_NE(e1.error().text.find("cmd_register_printer"), std::string::npos);
  auto e2 = missing.wait();
  ASSERT_FALSE(e2.has_value());
  EXPECT_NE(e2.error().text.find("deviceId"), std::string::npos);
  EXPECT_EQ(good.wait_json(), nlohmann::json(false));  // kind null reaches the body as absent
  EXPECT_EQ(calls.load(), 1);
}

TEST(Router, UnknownAndUnboundNamesAreNotRecognised) {
  ManagedState state;
  CommandRouter router(state);
  bind_base_commands(router);
  ReplyBox box;
  EXPECT_FALSE(router.route("cmd_get_hub_info ", nlohmann::json::object(), box.reply()));
  EXPECT_FALSE(router.route("cmd_get_hub", nlohmann::json::object(), box.reply()));
  EXPECT_FALSE(router.route("cmd_list_configured_printers", nlohmann::json::object(), box.reply()));
  EXPECT_FALSE(router.bind_inline("cmd_get_hub_info", [](const CommandContext&) -> Result<Json> { return Json(); }));
  EXPECT_FALSE(
      router.bind_inline("cmd_nothing_like_this", [](const CommandContext&) -> Result<Json> { return Json(); }));
  EXPECT_NE(not_found_text("cmd_x").find("cmd_x"), std::string::npos);
}

TEST(Router, MissingStateIsNamed) {
  ManagedState state;  // nothing registered
  CommandRouter router(state);
  bind_base_commands(router);
  ReplyBox inline_box;
  ASSERT_TRUE(router.route("cmd_get_setup_done", nlohmann::json::object(), inline_box.reply()));
  auto e1 = inline_box.wait();
  ASSERT_FALSE(e1.has_value());
  EXPECT_NE(e1.error().text.find("HubState"), std::string::npos);
  EXPECT_NE(e1.error().text.find("cmd_get_setup_done"), std::string::npos);
  ReplyBox task_box;
  ASSERT_TRUE(router.route("cmd_get_hub_info", nlohmann::json::object(), task_box.reply()));
  auto e2 = task_box.wait();
  ASSERT_FALSE(e2.has_value());
  EXPECT_NE(e2.error().text.find("cmd_get_hub_info"), std::string::npos);
}

class LogTail : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / ".quillory-hub");
    std::string text;
    for (int i = 1; i <= 600; ++i) text += "line " + std::to_string(i) + "\n";
    corvane::testing::write_file(home_.path() / ".quillory-hub" / "hub.log", text);
    bind_base_commands(router_);
  }
  nlohmann::json call(const char* args) {
    ReplyBox box;
    EXPECT_TRUE(router_.route("cmd_get_log_tail", nlohmann::json::parse(args), box.reply()));
    return box.wait_json();
  }

  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().c_str()};
  CommandRouter router_{ManagedState{}};
};

TEST_F(LogTail, LineCountRule) {
  struct Case {
    const char* args;
    std::size_t count;
  };
  for (const Case& c : {Case{"{}", 100}, Case{R"({"lines":null})", 100}, Case{R"({"lines":200})", 200},
                        Case{R"({"lines":10000})", 500}, Case{R"({"lines":0})", 0}, Case{"null", 100}}) {
    const auto answer = call(c.args);
    ASSERT_TRUE(answer.is_array()) << c.args << " " << answer.dump();
    ASSERT_EQ(answer.size(), c.count) << c.args;
    if (c.count > 0) EXPECT_EQ(answer.back(), "line 600");
  }
}

TEST_F(LogTail, BadCountsAreRejectedBeforeReading) {
  // With the log folder gone, a read would fail with the reader's text; a rejection names the key.
  std::filesystem::remove_all(home_.path() / ".quillory-hub");
  for (const char* args : {R"({"lines":-1})", R"({"lines":1.5})", R"({"lines":"5"})"}) {
    const auto answer = call(args);
    ASSERT_TRUE(answer.contains("error")) << args;
    const std::string text = answer["error"].get<std::string>();
    EXPECT_NE(text.find("`lines`"), std::string::npos) << text;
    EXPECT_NE(text.find("cmd_get_log_tail"), std::string::npos) << text;
    EXPECT_EQ(text.find("读取日志失败"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane::app
