// The simulated pack-check engine on JPEG frames encoded here: flat backgrounds, solid shapes and
// wide margins, so that the encoder's rounding cannot move a count or a share.
#include "core/check_engines/sim_engine.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/base/jpeg.hpp"
#include "tests/support/run_coro.hpp"

using namespace corvane;
using namespace corvane::check_engines;
using corvane::testing::run_coro;
using Json = nlohmann::json;

namespace {

struct Rgb {
  unsigned char r, g, b;
};

constexpr Rgb kGrey{128, 128, 128};
constexpr Rgb kLight{200, 200, 200};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

// Pixels are stored as packed RGB, three bytes each, row after row from the top without padding.
// base64() hands this buffer to the encoder as it is.
class Canvas {
 public:
  Canvas(std::uint32_t w, std::uint32_t h, Rgb background) : w_(w), h_(h), pixels_(std::size_t{w} * h * 3, '\0') {
    rect(0, 0, w, h, background);
  }
  // Parts beyond the right or bottom edge are cut off rather than written outside the buffer.
  // Returning the canvas lets shapes be chained, and a later shape covers an earlier one.
  Canvas& rect(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Rgb colour) {
    for (std::uint32_t j = y; j < y + h && j < h_; ++j) {
      for (std::uint32_t i = x; i < x + w && i < w_; ++i) {
        // On a canvas 320 wide, the pixel at x = 2, y = 1 starts at byte (1 × 320 + 2) × 3 = 966.
        // The product is formed in size_t, so it does not wrap at 32 bits.
        char* p = pixels_.data() + (std::size_t{j} * w_ + i) * 3;
        p[0] = static_cast<char>(colour.r);
        p[1] = static_cast<char>(colour.g);
        p[2] = static_cast<char>(colour.b);
      }
    }
    return *this;
  }
  // Vertical black and white stripes, 4 pixels each.
  Canvas& stripes(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    // Starts with black. Each stripe is drawn 4 wide, so a `w` that is no multiple of 4 would run
    // past the area asked for; 64 gives 16 stripes.
    for (std::uint32_t i = 0; i < w; i += 4) rect(x + i, y, 4, h, (i / 4) % 2 == 0 ? kBlack : kWhite);
    return *this;
  }
  std::string base64() const {
    const auto jpeg = encode_rgb_jpeg(pixels_, w_, h_, 75);
    // If encoding fails, the test is marked as failed and goes on with an empty image, which the
    // engine answers as a missing snapshot.
    EXPECT_TRUE(jpeg.has_value());
    return base64_encode(jpeg.value_or(""));
  }

 private:
  std::uint32_t w_, h_;
  std::string pixels_;
};

// Three solid pieces on a light background.
Canvas three_pieces() {
  // Each piece has 48 × 48 = 2304 pixels, far above the minimum of 320 × 240 / 400 = 192, and 48
  // pixels of background separate neighbours, so they cannot merge into one.
  Canvas c(320, 240, kLight);
  c.rect(40, 80, 48, 48, {200, 30, 30}).rect(136, 80, 48, 48, {30, 30, 200}).rect(232, 80, 48, 48, {30, 150, 30});
  return c;
}

InferenceOutcome infer(SimEngine& engine, std::string image, std::optional<std::string> context) {
  return run_coro(engine.infer(InferenceRequest{std::move(image), std::move(context)}));
}

InferenceOutcome infer(SimEngine& engine, const Canvas& frame, const std::string& context) {
  return infer(engine, frame.base64(), context);
}

// A verdict: status "ok", the text both outside and inside `raw`, `raw` with exactly its keys.
void expect_verdict(const InferenceOutcome& outcome, const std::string& check, const std::string& verdict,
                    float confidence, const std::string& text) {
  EXPECT_EQ(outcome.status, "ok");
  EXPECT_EQ(outcome.message, text);
  ASSERT_TRUE(outcome.raw.has_value());
  // The whole object is compared, so an additional key fails the test just as a missing one does.
  // The float is widened because 0.85f as a double is not equal to the literal 0.85.
  const Json expected = {{"check", check},
                         {"confidence", static_cast<double>(confidence)},
                         {"detail", text},
                         {"simulation", true},
                         {"verdict", verdict}};
  EXPECT_EQ(*outcome.raw, expected) << outcome.raw->dump();
}

// `expected` is pasted in as raw JSON, which lets a case pass something of the wrong type, such as
// 3.
std::string count_plan(const std::string& expected) {
  return R"({"window_id":"w1","check":"count","trigger":"pack_end","expected":)" + expected + "}";
}

}  // namespace

TEST(SimEngine, SkipsWhenThePlanOrTheFrameAllowsNoJudgment) {
  // The test keeps its own pointer to the state so that it can look at the baseline after the
  // engine has run.
  auto state = std::make_shared<SimEngineState>();
  SimEngine engine(state);
  EXPECT_EQ(engine.name(), "local");
  const std::string good = Canvas(64, 48, kGrey).base64();
  const std::string no_context = "还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过";
  const std::string bad_json = "检查计划格式不对（不是有效 JSON），本次模拟识别已跳过";
  const std::string bad_check =
      "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过";
  const std::string bad_base64 = "快照数据损坏（base64 解不开），本次模拟识别已跳过";
  const std::string no_image = "还没有可用的打包台快照，本次模拟识别已跳过";
  const std::string not_jpeg = "快照不是有效的 JPEG 画面，本次模拟识别已跳过";
  const std::string no_count = "检查计划里缺少应装件数，本次模拟计数已跳过";
  const std::string no_list = "检查计划里缺少应装清单，本次模拟货单核对已跳过";
  // `what` names the case in a failure message, since many cases share the same status and text.
  struct Case {
    const char* what;
    std::optional<std::string> context;
    std::string image;
    std::string status;
    std::string message;
  };
  // The cases also fix the order of the checks: context, JSON, check word, image, and only then
  // `expected`. A bad word with the image "%%" reports the word, and a count plan without
  // `expected` but with the image "abc" reports the image. Faults of the plan give
  // "not_configured", faults of the picture "unavailable". The ideographic space U+3000 counts as
  // blank.
  const std::vector<Case> cases = {
      {"no context", std::nullopt, good, "not_configured", no_context},
      {"blank context", " \t\u3000", good, "not_configured", no_context},
      {"bad JSON", "{\"check\":", good, "not_configured", bad_json},
      {"not an object", "[\"count\"]", good, "not_configured", bad_check},
      {"check not a text", R"({"check":1})", good, "not_configured", bad_check},
      {"unknown word", R"({"check":"counts","expected":{"total_qty":1}})", good, "not_configured", bad_check},
      {"the plan goes before the image", R"({"check":"weight"})", "%%", "not_configured", bad_check},
      {"bad base64", R"({"check":"count"})", "abc", "unavailable", bad_base64},
      {"base64 with white space inside", R"({"check":"label"})", good.substr(0, 8) + " " + good.substr(8),
       "unavailable", bad_base64},
      {"empty image", R"({"check":"label"})", "", "unavailable", no_image},
      {"blank image", R"({"check":"label"})", "  ", "unavailable", no_image},
      {"not a JPEG", R"({"check":"label"})", base64_encode("\x89PNG\r\n\x1a\n...."), "unavailable", not_jpeg},
      {"a cut JPEG", R"({"check":"label"})", base64_encode(base64_decode(good).value().substr(0, 100)), "unavailable",
       not_jpeg},
      {"count without expected: only after a good image", R"({"check":"count"})", good, "not_configured", no_count},
      {"count with an empty item list", count_plan(R"({"items":[]})"), good, "not_configured", no_count},
      {"count with a negative total", count_plan(R"({"total_qty":-1})"), good, "not_configured", no_count},
      {"count with expected not an object", count_plan("3"), good, "not_configured", no_count},
      {"match without expected", R"({"check":"match"})", good, "not_configured", no_list},
  };
  for (const auto& c : cases) {
    const auto outcome = infer(engine, c.image, c.context);
    // A skipped check carries no `raw`, which is how a caller can tell it from a verdict.
    EXPECT_EQ(outcome, (InferenceOutcome{c.status, c.message, std::nullopt})) << c.what;
  }
  // Surrounding blanks and capitals are accepted; a frame with no pieces against zero expected.
  expect_verdict(infer(engine, " " + good + "\n", R"({"check":" Count ","expected":{"total_qty":0}})"), "count", "pass",
                 0.85f, "模拟计数：画面里数到约 0 件，与应装 0 件一致（模拟识别，仅供参考）");
  // Only the anomaly check touches the shared baseline.
  EXPECT_FALSE(state->baseline.luma.has_value());
}

TEST(SimEngine, CountsPiecesAgainstTheExpectation) {
  SimEngine engine(std::make_shared<SimEngineState>());
  const Canvas frame = three_pieces();
  // The texts are built from the count and the expectation, so each case below also shows which
  // total the engine derived from the plan.
  const auto pass = [](std::uint32_t n, std::uint32_t expected) {
    return "模拟计数：画面里数到约 " + std::to_string(n) + " 件，与应装 " + std::to_string(expected) +
           " 件一致（模拟识别，仅供参考）";
  };
  const auto warn = [](std::uint32_t n, std::uint32_t expected) {
    return "模拟计数：画面里数到约 " + std::to_string(n) + " 件，应装 " + std::to_string(expected) +
           " 件，件数对不上，请人工核对（模拟识别，粘连/遮挡时计数会偏）";
  };
  struct Case {
    std::string expected;
    std::string verdict;
    float confidence;
    std::string text;
  };
  // The frame always shows 3 pieces. The confidence follows the difference: 0.85 for none, 0.60
  // for one, 0.45 for two or three. `total_qty` goes before the items, so 4 + 1 is ignored when
  // the total says 3. In the mixed list only the quantity 2 counts; negative, fractional, text and
  // absent quantities and the bare 7 add nothing. The wrapping case is 4294967295 + 4 =
  // 4294967299, less 2^32, which leaves 3.
  const std::vector<Case> cases = {
      {R"({"total_qty":3})", "pass", 0.85f, pass(3, 3)},
      {R"({"total_qty":4})", "warn", 0.60f, warn(3, 4)},
      {R"({"total_qty":5})", "warn", 0.45f, warn(3, 5)},
      {R"({"total_qty":2})", "warn", 0.60f, warn(3, 2)},
      {R"({"items":[{"qty":2},{"qty":1}]})", "pass", 0.85f, pass(3, 3)},
      {R"({"items":[{"qty":4},{"qty":1}],"total_qty":3})", "pass", 0.85f, pass(3, 3)},
      {R"({"items":[{"qty":2},{"qty":-1},{"qty":1.5},{"qty":"1"},{"sku":"a"},7]})", "warn", 0.60f, warn(3, 2)},
      {R"({"items":[{"qty":4294967295},{"qty":4}]})", "pass", 0.85f, pass(3, 3)},  // wraps at 32 bits
      {R"({"items":[{"sku":"a"}]})", "warn", 0.45f, warn(3, 0)},
  };
  for (const auto& c : cases) {
    // Puts the plan into the failure message, as expect_verdict would otherwise report the same
    // lines for each case.
    SCOPED_TRACE(c.expected);
    expect_verdict(infer(engine, frame, count_plan(c.expected)), "count", c.verdict, c.confidence, c.text);
  }
  // Items without a quantity expect nothing: an empty desk passes.
  expect_verdict(infer(engine, Canvas(320, 240, kLight), count_plan(R"({"items":[{"sku":"a"}]})")), "count", "pass",
                 0.85f, pass(0, 0));
  // Specks below the minimum size (a 400th of the frame) are not pieces.
  Canvas specks = three_pieces();
  // Each speck has 8 × 8 = 64 pixels against the minimum of 192. Were they counted, the frame
  // would show 5 pieces.
  specks.rect(8, 8, 8, 8, {20, 20, 20}).rect(288, 200, 8, 8, {20, 20, 20});
  expect_verdict(infer(engine, specks, count_plan(R"({"total_qty":3})")), "count", "pass", 0.85f, pass(3, 3));

  // The confidence is the single-precision value, written as a double.
  const auto outcome = infer(engine, frame, count_plan(R"({"total_qty":3})"));
  ASSERT_TRUE(outcome.raw.has_value());
  // The comma in the searched text marks the end of the number, so further digits would not match.
  EXPECT_NE(outcome.raw->dump().find(R"("confidence":0.8500000238418579,)"), std::string::npos) << outcome.raw->dump();
  // The JSON type keeps its keys sorted, so "check" comes first whatever order the engine sets
  // them in.
  EXPECT_TRUE(outcome.raw->dump().starts_with(R"({"check":"count","confidence":)"));
}

TEST(SimEngine, MatchLabelAndSeal) {
  SimEngine engine(std::make_shared<SimEngineState>());
  // The two items add up to an expected count of 2, the number of boxes drawn below.
  const std::string match_plan = R"({"check":"match","expected":{"items":[{"qty":1},{"qty":1}]}})";
  Canvas plain(320, 240, kLight);
  plain.rect(40, 64, 96, 96, {200, 60, 30}).rect(184, 64, 96, 96, {30, 60, 200});
  Canvas striped = plain;
  // The stripes cover x 200 to 263 and y 96 to 135, well inside the second box, so they add a
  // barcode-like area without adding a piece. `striped` is a copy, and `plain` stays without them.
  striped.stripes(200, 96, 64, 40);
  expect_verdict(
      infer(engine, striped, match_plan), "match", "pass", 0.70f,
      "模拟货单核对：件数 2 与清单一致，画面里有条码状区域（模拟版只凭件数/条码区等弱信号判断，错件只能提示疑似，请以扫码记录为准）");
  expect_verdict(
      infer(engine, plain, match_plan), "match", "warn", 0.50f,
      "模拟货单核对：件数对得上，但没看到明显的条码状区域，疑似错件或条码被遮挡，请人工核对（模拟版凭弱信号判断，错件仅供疑似参考）");
  // A wrong count decides the verdict by itself: the stripes are in the picture, yet the text
  // speaks only of 2 against 3.
  expect_verdict(infer(engine, striped, R"({"check":"match","expected":{"total_qty":3}})"), "match", "warn", 0.55f,
                 "模拟货单核对：画面件数约 2 件，与清单 3 件对不上，疑似漏装/多装，请人工核对（模拟识别，仅供参考）");

  // A white card on a dark box: t = 1, so c = min(1, 0.5 + 0.45).
  Canvas card(320, 240, {60, 60, 60});
  // The card is larger than the 48 × 32 window in both directions, so some window lies wholly on
  // white and the share reaches 100%.
  card.rect(96, 80, 128, 96, kWhite);
  expect_verdict(infer(engine, card, R"({"check":"label"})"), "label", "pass", 0.95f,
                 "模拟面单检查：画面里有一块白色矩形区域（白色占比 100%），看起来面单已贴（模拟识别，仅供参考）");
  // A card too small for any 48 × 32 window to be 72% white: at best 32 × 32 of it.
  Canvas small_card(320, 240, {60, 60, 60});
  // The best window holds 32 × 32 = 1024 white pixels of 48 × 32 = 1536, or 66.7%, shown as 67%.
  small_card.rect(96, 80, 32, 32, kWhite);
  expect_verdict(
      infer(engine, small_card, R"({"check":"label"})"), "label", "warn", 0.5f,
      "模拟面单检查：没找到明显的白色面单状区域（最高白色占比 67%），疑似还没贴面单，请人工确认（模拟识别，仅供参考）");

  // A tape line across the seam band: continuity 100%, c = 0.55 + 0.45 × 0.35 / 0.45.
  Canvas sealed(320, 240, kLight);
  // The line runs over the full width, so no column breaks the continuity. Dark as it is, at 8
  // pixels high it is not taken for an open box.
  sealed.rect(0, 104, 320, 8, {20, 20, 20});
  expect_verdict(infer(engine, sealed, R"({"check":"seal"})"), "seal", "pass", 0.90f,
                 "模拟封箱检查：箱口有一条贯穿的直线（连续度 100%），未见箱内暗腔，看起来已封箱（模拟识别，仅供参考）");
  // An open box: a dark cavity over the whole centre, its edges outside the seam band.
  Canvas open(320, 240, kLight);
  // The cavity spans x 48 to 271 and y 48 to 191. Its long edges are straight lines too, and would
  // count as tape if they lay within the seam band.
  open.rect(48, 48, 224, 144, kBlack);
  expect_verdict(
      infer(engine, open, R"({"check":"seal"})"), "seal", "warn", 0.55f,
      "模拟封箱检查：箱口直线连续度 0%、中心暗区 100%，看起来还没封好或箱口开着，请人工确认（模拟识别，仅供参考）");
}

TEST(SimEngine, AnomalyBaselineAndScaling) {
  auto state = std::make_shared<SimEngineState>();
  SimEngine engine(state);
  SimEngine second(state);  // one baseline for every engine on the state
  const std::string plan = R"({"check":"anomaly"})";
  const std::string first = "模拟异常检查：这是第一帧，还没有对比基线，本帧已存作基线（模拟识别，仅供参考）";
  const std::string resized = "模拟异常检查：画面尺寸变了，已按本帧重建对比基线（模拟识别，仅供参考）";
  // This text goes with the confidence 0.8 below, while the one for a large change goes with 0.6 +
  // 0.3 × r, where r is the changed share.
  const auto small = [](int percent) {
    return "模拟异常检查：画面变化很小（" + std::to_string(percent) + "%），没有发现手或异物入框（模拟识别，仅供参考）";
  };
  const auto big = [](int percent) {
    return "模拟异常检查：画面有 " + std::to_string(percent) +
           "% 区域刚刚发生变化，疑似有手或异物进入画面，请留意（模拟识别，仅供参考）";
  };
  // Left half white, right half grey, split on a block boundary.
  Canvas half(320, 240, kGrey);
  // With the split on a block boundary no block is half changed, so the share against the grey
  // frame is exactly 50%.
  half.rect(0, 0, 160, 240, kWhite);
  Canvas half_large(640, 480, kGrey);
  // Twice the size of `half` in both directions, so scaling it down gives the same two halves.
  half_large.rect(0, 0, 320, 480, kWhite);

  expect_verdict(infer(engine, Canvas(320, 240, kGrey), plan), "anomaly", "pass", 0.5f, first);
  ASSERT_TRUE(state->baseline.luma.has_value());
  EXPECT_EQ(state->baseline.width, 320u);
  EXPECT_EQ(state->baseline.height, 240u);
  // Asked through the other engine: a state of its own would have given the first-frame text
  // instead of a change of 0%.
  expect_verdict(infer(second, Canvas(320, 240, kGrey), plan), "anomaly", "pass", 0.8f, small(0));
  // Other checks leave the baseline alone.
  (void)infer(engine, Canvas(200, 100, kWhite), R"({"check":"label"})");
  // Half the picture changes: r = 0.5, c = 0.6 + 0.3 × 0.5.
  expect_verdict(infer(engine, half, plan), "anomaly", "warn", 0.75f, big(50));
  // 640 × 480 becomes 320 × 240 by nearest neighbour: the same picture.
  expect_verdict(infer(engine, half_large, plan), "anomaly", "pass", 0.8f, small(0));
  // Each compared frame becomes the new baseline, even after a warning. That is why `half_large`
  // showed no change after `half`, and why black is now measured against white and grey, both of
  // which differ from it everywhere.
  expect_verdict(infer(engine, Canvas(320, 240, kBlack), plan), "anomaly", "warn", 0.9f, big(100));
  // 1000 × 1 becomes 320 × 1: a new size first, then the same size as a 320 × 1 frame.
  expect_verdict(infer(engine, Canvas(1000, 1, kBlack), plan), "anomaly", "pass", 0.5f, resized);
  EXPECT_EQ(state->baseline.width, 320u);
  // Scaling 1000 down to 320 would take a height of 1 to 0.32, so the height is kept at 1 at least
  // and the frame does not vanish.
  EXPECT_EQ(state->baseline.height, 1u);
  expect_verdict(infer(engine, Canvas(320, 1, kBlack), plan), "anomaly", "pass", 0.8f, small(0));
  // A frame 320 wide is used as it is.
  expect_verdict(infer(engine, Canvas(320, 7, kBlack), plan), "anomaly", "pass", 0.5f, resized);
  // The width matches the old baseline but the height does not, and that is enough to rebuild it.
  EXPECT_EQ(state->baseline.height, 7u);

  EXPECT_EQ(shared_sim_engine_state(), shared_sim_engine_state());
  // Two null pointers would pass the comparison above, so this is checked separately.
  EXPECT_NE(shared_sim_engine_state(), nullptr);
}
