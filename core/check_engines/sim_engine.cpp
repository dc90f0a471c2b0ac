/*
 * Turns one snapshot and a check plan into a verdict, an operator-facing sentence and a JSON
 * record, using plain pixel arithmetic. judge() drives it: it parses the plan, picks the check and
 * the expected quantity, decodes base64 and JPEG, reduces the frame to at most 320 pixels wide and
 * hands it to one of five check functions. Count and match share the blob counter, while match and
 * label share the search for the densest window over a summed-area table. The anomaly check alone
 * keeps something between calls, the previous frame's luma in SimEngineState. Paths that cannot
 * reach a verdict leave through skipped() with a status other than "ok".
 */
#include "core/check_engines/sim_engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/jpeg.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/text.hpp"

namespace corvane::check_engines {

namespace {

using Json = nlohmann::json;

// The pixel sizes further down (window sizes, window step, minimum blob) are applied after
// reduction to this width, so changing it changes how much of the scene they cover.
constexpr std::uint32_t kAnalysisWidth = 320;

// judge() pairs the texts about the plan with "not_configured" and those about the picture with
// "unavailable".
constexpr const char* kNoContext = "还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过";
constexpr const char* kBadContext = "检查计划格式不对（不是有效 JSON），本次模拟识别已跳过";
constexpr const char* kBadCheck =
    "检查计划里没有有效的检查类型（应为 count/match/seal/label/anomaly），本次模拟识别已跳过";
constexpr const char* kBadBase64 = "快照数据损坏（base64 解不开），本次模拟识别已跳过";
constexpr const char* kNoImage = "还没有可用的打包台快照，本次模拟识别已跳过";
constexpr const char* kNotJpeg = "快照不是有效的 JPEG 画面，本次模拟识别已跳过";
constexpr const char* kNoCountExpectation = "检查计划里缺少应装件数，本次模拟计数已跳过";
constexpr const char* kNoMatchExpectation = "检查计划里缺少应装清单，本次模拟货单核对已跳过";

enum class Check { count, match, seal, label, anomaly };

// What a check function hands back to judge(). A false pass is published as "warn", and confidence
// stays within 0 to 1.
struct Verdict {
  bool pass = false;
  float confidence = 0;
  std::string text;
};

InferenceOutcome skipped(const char* status, const char* text) { return {status, text, std::nullopt}; }

// Trims and lower-cases the word first, so " Seal " selects seal. A plan that is no object, a
// missing or non-string "check" and an unknown word all give none, and judge() answers them with
// one text.
std::optional<Check> check_of(const Json& context) {
  if (!context.is_object()) return std::nullopt;
  const auto it = context.find("check");
  if (it == context.end() || !it->is_string()) return std::nullopt;
  const std::string word = text::ascii_lower(text::trim_white(it->get_ref<const std::string&>()));
  constexpr std::array<std::pair<std::string_view, Check>, 5> words = {{{"count", Check::count},
                                                                        {"match", Check::match},
                                                                        {"seal", Check::seal},
                                                                        {"label", Check::label},
                                                                        {"anomaly", Check::anomaly}}};
  for (const auto& [name, check] : words) {
    if (word == name) return check;
  }
  return std::nullopt;
}

std::string_view check_word(Check check) {
  switch (check) {
    case Check::count: return "count";
    case Check::match: return "match";
    case Check::seal: return "seal";
    case Check::label: return "label";
    case Check::anomaly: return "anomaly";
  }
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point here when a check is added; the word list in check_of() needs the same addition.
  return "";
}

// The low 32 bits of a non-negative JSON integer; none for anything else.
std::optional<std::uint32_t> quantity(const Json& value) {
  // nlohmann's parser stores non-negative integers as unsigned, so this branch takes the usual
  // case; 4294967297 comes out as 1. A fraction such as 3.0 is a float to the library and gives
  // none.
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The expected piece count, when the plan states one: `total_qty`, else the sum of the items' `qty`
// (wrapping at 32 bits; an item without a usable one counts 0).
std::optional<std::uint32_t> expectation_of(const Json& context) {
  const auto expected = context.find("expected");
  if (expected == context.end() || !expected->is_object()) return std::nullopt;
  std::uint32_t sum = 0;
  // Becomes true for a non-empty items array even if no item has a usable qty; such a plan expects
  // 0 pieces, while an empty array states nothing.
  bool stated = false;
  if (const auto items = expected->find("items"); items != expected->end() && items->is_array()) {
    stated = !items->empty();
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      const auto qty = item.find("qty");
      if (qty != item.end()) sum += quantity(*qty).value_or(0);
    }
  }
  // A usable total wins over the sum: items of 2 and 3 with total_qty 6 give 6. With total_qty
  // "6", a string, the function falls back to the sum, 5.
  if (const auto total = expected->find("total_qty"); total != expected->end()) {
    if (const auto value = quantity(*total)) return value;
  }
  if (!stated) return std::nullopt;
  return sum;
}

// ---- the frame ----

struct Frame {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  PixelBuffer rgb;

  // Rows are packed RGB triples without padding. There is no bounds check, so callers must keep x
  // < w and y < h; widening y first keeps the offset out of 32-bit arithmetic.
  const unsigned char* at(std::uint32_t x, std::uint32_t y) const { return rgb.data() + (std::size_t{y} * w + x) * 3; }
  std::uint32_t luma(std::uint32_t x, std::uint32_t y) const {
    const unsigned char* p = at(x, y);
    // The weights add up to 1000, so the result stays within 0 to 255 and fits the single byte
    // luma_map() gives it. Pure green yields 587 * 255 / 1000 = 149.
    return (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
  }
};

// Nearest-neighbour reduction to 320 pixels wide; narrower frames stay as they are.
Frame scaled(RgbImage image) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  // The pixel buffer is moved, not copied, so a frame that needs no reduction costs nothing here.
  if (w <= kAnalysisWidth) return {w, h, std::move(image.pixels)};
  // Keeps the aspect ratio: 1920 × 1080 becomes 320 × 180.
  const float rounded =
      std::round(static_cast<float>(h) * (static_cast<float>(kAnalysisWidth) / static_cast<float>(w)));
  std::uint32_t new_h = 0;
  // Converting a float beyond the 32-bit range to an integer is undefined in C++, so the value is
  // clamped before the cast.
  if (rounded >= 4294967296.0f) {
    new_h = std::numeric_limits<std::uint32_t>::max();
  } else if (rounded > 0) {
    new_h = static_cast<std::uint32_t>(rounded);
  }
  // A very flat picture, say 2000 × 2, rounds to 0 rows. One row is kept because the border
  // sampling computes f.h - 1, which would wrap for a height of 0.
  new_h = std::max<std::uint32_t>(1, new_h);
  Frame out{kAnalysisWidth, new_h, PixelBuffer(std::size_t{kAnalysisWidth} * new_h * 3)};  // every byte set below
  for (std::uint32_t y = 0; y < new_h; ++y) {
    // The product is formed in 64 bits before dividing. Going from 1080 to 180 rows, row 179 reads
    // source row 179 * 1080 / 180 = 1074.
    const auto sy = static_cast<std::uint32_t>(std::min<std::uint64_t>(h - 1, std::uint64_t{y} * h / new_h));
    for (std::uint32_t x = 0; x < kAnalysisWidth; ++x) {
      const auto sx = static_cast<std::uint32_t>(std::min<std::uint64_t>(w - 1, std::uint64_t{x} * w / kAnalysisWidth));
      const std::uint8_t* src = image.pixels.data() + (std::size_t{sy} * w + sx) * 3;
      std::copy(src, src + 3, out.rgb.data() + (std::size_t{y} * kAnalysisWidth + x) * 3);
    }
  }
  return out;
}

// Samples every third pixel along the four borders and takes the median of each channel, so things
// that touch less than half of the samples hardly move the result. The channels are sorted
// separately, so the colour need not occur in the picture. The frame must have at least one row
// and one column.
std::array<int, 3> estimate_background_colour(const Frame& f) {
  std::array<std::vector<unsigned char>, 3> samples;
  auto sample = [&](std::uint32_t x, std::uint32_t y) {
    const unsigned char* p = f.at(x, y);
    for (int c = 0; c < 3; ++c) samples[c].push_back(p[c]);
  };
  for (std::uint32_t x = 0; x < f.w; x += 3) {
    sample(x, 0);
    sample(x, f.h - 1);
  }
  for (std::uint32_t y = 0; y < f.h; y += 3) {
    sample(0, y);
    sample(f.w - 1, y);
  }
  std::array<int, 3> colour{};
  for (int c = 0; c < 3; ++c) {
    auto& s = samples[c];
    std::sort(s.begin(), s.end());
    // With an even number of samples this is the upper of the two middle ones: a 320 × 180 frame
    // gives 334 samples and index 167.
    colour[c] = s[s.size() / 2];
  }
  return colour;
}

using Mask = std::vector<unsigned char>;

Mask foreground_mask(const Frame& f, const std::array<int, 3>& bg) {
  Mask mask(std::size_t{f.w} * f.h);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(f.rgb.data()) + i * 3;
    const int diff = std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]);
    // The limit applies to the sum over the three channels: a difference of 30 in each makes 90
    // and stays background, 31 in each makes 93 and counts as foreground.
    mask[i] = diff > 90 ? 1 : 0;
  }
  return mask;
}

// Sizes of the 4-connected blobs that reach the minimum size, largest first.
std::vector<std::uint32_t> count_blobs(const Mask& mask, std::uint32_t w, std::uint32_t h) {
  // At 320 × 180 a blob needs 57600 / 400 = 144 pixels. The floor of 24 takes over for frames
  // below 9600 pixels.
  const std::uint64_t min_size = std::max<std::uint64_t>(24, std::uint64_t{w} * h / 400);
  std::vector<unsigned char> visited(mask.size());
  std::vector<std::uint32_t> sizes;
  // An explicit stack replaces recursion, so a blob filling the frame cannot exhaust the call
  // stack.
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < mask.size(); ++start) {
    if (!mask[start] || visited[start]) continue;
    visited[start] = 1;
    stack.push_back(start);
    std::uint32_t size = 0;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      ++size;
      const std::size_t x = i % w;
      const std::size_t y = i / w;
      auto visit = [&](std::size_t j) {
        if (mask[j] && !visited[j]) {
          // Marking on push rather than on pop keeps a pixel from being stacked twice by two
          // neighbours, which would count it twice in size.
          visited[j] = 1;
          stack.push_back(j);
        }
      };
      // Without the column tests, i - 1 and i + 1 would step into the adjoining row and join blobs
      // at opposite edges of the frame.
      if (x > 0) visit(i - 1);
      if (x + 1 < w) visit(i + 1);
      if (y > 0) visit(i - w);
      if (y + 1 < h) visit(i + w);
    }
    if (size >= min_size) sizes.push_back(size);
  }
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  return sizes;
}

// Touching pieces merge into one blob and count once; pieces below the minimum size or close to
// the background colour do not count. A uniform frame gives 0.
std::uint32_t piece_count(const Frame& f) {
  const auto mask = foreground_mask(f, estimate_background_colour(f));
  return static_cast<std::uint32_t>(count_blobs(mask, f.w, f.h).size());
}

// Entry (x, y) holds how many mask pixels are set above row y and left of column x, so the count
// in any rectangle takes four reads whatever its size.
struct SummedAreaTable {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::vector<std::uint32_t> sums;  // (w + 1) × (h + 1), first row and column 0

  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return sums[std::size_t{y} * (w + 1) + x]; }
};

SummedAreaTable build_summed_area_table(const Mask& mask, std::uint32_t w, std::uint32_t h) {
  SummedAreaTable t{w, h, std::vector<std::uint32_t>(std::size_t{w + 1} * (h + 1))};
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t row = 0;
    for (std::uint32_t x = 0; x < w; ++x) {
      row += mask[std::size_t{y} * w + x];
      // The entry above plus the running total of this row. For a 2 × 2 mask of ones, the last
      // entry is 2 + 2 = 4.
      t.sums[std::size_t{y + 1} * (w + 1) + x + 1] = t.at(x + 1, y) + row;
    }
  }
  return t;
}

// Returns the largest share of set pixels, 0 to 1, among windows placed at multiples of 8 in both
// directions; a denser spot between those positions can be missed. A window larger than the frame
// gives 0, which is why callers cap its sides to the frame.
float max_window_density(const SummedAreaTable& t, std::uint32_t ww, std::uint32_t wh) {
  float best = 0;
  if (ww == 0 || wh == 0) return best;
  const float area = static_cast<float>(std::uint64_t{ww} * wh);
  for (std::uint32_t y = 0; std::uint64_t{y} + wh <= t.h; y += 8) {
    for (std::uint32_t x = 0; std::uint64_t{x} + ww <= t.w; x += 8) {
      // The unsigned subtraction may wrap midway, but the last addition brings it back: 10 - 4 - 8
      // + 3 ends at 1.
      const std::uint32_t count = t.at(x + ww, y + wh) - t.at(x, y + wh) - t.at(x + ww, y) + t.at(x, y);
      best = std::max(best, static_cast<float>(count) / area);
    }
  }
  return best;
}

std::string luma_map(const Frame& f) {
  std::string luma(std::size_t{f.w} * f.h, '\0');
  for (std::uint32_t y = 0; y < f.h; ++y) {
    // Values above 127 may turn negative where char is signed; anomaly_check() casts back to
    // unsigned char before comparing.
    for (std::uint32_t x = 0; x < f.w; ++x) luma[std::size_t{y} * f.w + x] = static_cast<char>(f.luma(x, y));
  }
  return luma;
}

// ---- the checks ----

Verdict count_check(const Frame& f, std::uint32_t expected) {
  const std::uint32_t n = piece_count(f);
  if (n == expected) {
    return {true, 0.85f,
            fmt::format("模拟计数：画面里数到约 {} 件，与应装 {} 件一致（模拟识别，仅供参考）", n, expected)};
  }
  // Subtracting the smaller from the larger avoids unsigned wrap. Counting 4 for 5 gives a gap of
  // 1 and confidence 0.60; counting 3 for 5 gives 0.45.
  const std::uint32_t gap = n > expected ? n - expected : expected - n;
  return {
      false, gap == 1 ? 0.60f : 0.45f,
      fmt::format("模拟计数：画面里数到约 {} 件，应装 {} 件，件数对不上，请人工核对（模拟识别，粘连/遮挡时计数会偏）",
                  n, expected)};
}

Verdict match_check(const Frame& f, std::uint32_t expected) {
  const std::uint32_t n = piece_count(f);
  // A wrong count settles the check before any edge work; the barcode-like area is looked for only
  // when the count agrees.
  if (n != expected) {
    return {false, 0.55f,
            fmt::format(
                "模拟货单核对：画面件数约 {} 件，与清单 {} 件对不上，疑似漏装/多装，请人工核对（模拟识别，仅供参考）",
                n, expected)};
  }
  Mask edges(std::size_t{f.w} * f.h);
  for (std::uint32_t y = 0; y < f.h; ++y) {
    // Compares each pixel with its left neighbour, so column 0 has nothing to compare with and
    // stays 0. Upright strokes produce edges here; horizontal bars yield them just at their ends.
    for (std::uint32_t x = 1; x < f.w; ++x) {
      const int diff = static_cast<int>(f.luma(x, y)) - static_cast<int>(f.luma(x - 1, y));
      edges[std::size_t{y} * f.w + x] = std::abs(diff) > 50 ? 1 : 0;
    }
  }
  const float score = max_window_density(build_summed_area_table(edges, f.w, f.h), std::min<std::uint32_t>(f.w, 40),
                                         std::min<std::uint32_t>(f.h, 28));
  // In a full 40 × 28 window of 1120 pixels, 168 edge pixels reach this limit.
  if (score >= 0.15f) {
    return {
        true, 0.70f,
        fmt::format(
            "模拟货单核对：件数 {} 与清单一致，画面里有条码状区域（模拟版只凭件数/条码区等弱信号判断，错件只能提示疑似，请以扫码记录为准）",
            n)};
  }
  return {
      false, 0.50f,
      "模拟货单核对：件数对得上，但没看到明显的条码状区域，疑似错件或条码被遮挡，请人工核对（模拟版凭弱信号判断，错件仅供疑似参考）"};
}

Verdict label_check(const Frame& f) {
  Mask white(std::size_t{f.w} * f.h);
  for (std::size_t i = 0; i < white.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(f.rgb.data()) + i * 3;
    const int hi = std::max({p[0], p[1], p[2]});
    const int lo = std::min({p[0], p[1], p[2]});
    // White means bright and nearly without colour: (230, 225, 210) has a spread of 20 and counts,
    // (255, 255, 220) has 35 and does not.
    white[i] = hi >= 215 && hi - lo < 26 ? 1 : 0;
  }
  const float t = max_window_density(build_summed_area_table(white, f.w, f.h), std::min<std::uint32_t>(f.w, 48),
                                     std::min<std::uint32_t>(f.h, 32));
  const float percent = 100.0f * t;
  // A full 48 × 32 window has 1536 pixels, so 1106 of them must be white. Confidence then runs
  // from about 0.82 to 0.95.
  if (t >= 0.72f) {
    return {
        true, std::min(1.0f, 0.5f + 0.45f * t),
        fmt::format("模拟面单检查：画面里有一块白色矩形区域（白色占比 {:.0f}%），看起来面单已贴（模拟识别，仅供参考）",
                    percent)};
  }
  return {
      false, 0.5f,
      fmt::format(
          "模拟面单检查：没找到明显的白色面单状区域（最高白色占比 {:.0f}%），疑似还没贴面单，请人工确认（模拟识别，仅供参考）",
          percent)};
}

Verdict seal_check(const Frame& f) {
  const std::uint32_t w = f.w;
  const std::uint32_t h = f.h;
  // Limits the line search to a band across the middle: in a 320 × 180 frame rows 54 to 107 and
  // columns 38 to 280. The + 1 keeps the band at least one row high.
  const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{h} * 30 / 100);
  const std::uint32_t y1 = std::max(static_cast<std::uint32_t>(std::uint64_t{h} * 60 / 100), y0 + 1);
  const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{w} * 12 / 100);
  const std::uint32_t x1 = static_cast<std::uint32_t>(std::uint64_t{w} * 88 / 100);
  std::uint32_t longest = 0;
  // Starts no higher than row 1 because the loop reads the row above.
  for (std::uint32_t y = std::max<std::uint32_t>(y0, 1); y < y1; ++y) {
    std::uint32_t run = 0;
    for (std::uint32_t x = x0; x < x1; ++x) {
      const int diff = static_cast<int>(f.luma(x, y)) - static_cast<int>(f.luma(x, y - 1));
      // One pixel with a step of 40 or less ends the run, and a run lies within a single row, so a
      // tilted line breaks into short pieces.
      run = std::abs(diff) > 40 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  // Longest run as a share of the band's width. At 320 pixels the width is 243, so 134 pixels are
  // needed to pass 0.55. The lower bound of 1 avoids dividing by zero in a very narrow frame.
  const float k = static_cast<float>(longest) / static_cast<float>(std::max<std::uint32_t>(1, x1 > x0 ? x1 - x0 : 0));

  const std::uint32_t r0 = static_cast<std::uint32_t>(std::uint64_t{h} * 36 / 100);
  const std::uint32_t r1 = std::max(static_cast<std::uint32_t>(std::uint64_t{h} * 56 / 100), r0 + 1);
  const std::uint32_t c0 = static_cast<std::uint32_t>(std::uint64_t{w} * 30 / 100);
  const std::uint32_t c1 = static_cast<std::uint32_t>(std::uint64_t{w} * 70 / 100);
  std::uint64_t dark = 0;
  std::uint64_t visited = 0;
  for (std::uint32_t y = r0; y < r1; ++y) {
    for (std::uint32_t x = c0; x < c1; ++x) {
      const unsigned char* p = f.at(x, y);
      // The same as luma below 70, tested before the division by 1000.
      if (299u * p[0] + 587u * p[1] + 114u * p[2] < 70000u) ++dark;
      ++visited;
    }
  }
  // In a frame one pixel wide c0 and c1 are both 0, so nothing is visited and the dark share is
  // taken as 0.
  const float d = visited == 0 ? 0.0f : static_cast<float>(dark) / static_cast<float>(visited);

  if (k >= 0.55f && d < 0.35f) {
    // Maps continuity 0.55 to 1 onto confidence 0.55 to 0.90; a k of 0.775 gives 0.725.
    const float c = std::min(1.0f, std::max(0.0f, 0.55f + (k - 0.55f) * 0.35f / 0.45f));
    return {
        true, c,
        fmt::format(
            "模拟封箱检查：箱口有一条贯穿的直线（连续度 {:.0f}%），未见箱内暗腔，看起来已封箱（模拟识别，仅供参考）",
            100.0f * k)};
  }
  return {
      false, 0.55f,
      fmt::format(
          "模拟封箱检查：箱口直线连续度 {:.0f}%、中心暗区 {:.0f}%，看起来还没封好或箱口开着，请人工确认（模拟识别，仅供参考）",
          100.0f * k, 100.0f * d)};
}

Verdict anomaly_check(const Frame& f, SimEngineState& state) {
  std::string luma = luma_map(f);
  AnomalyBaseline previous;
  {
    std::lock_guard lock(state.mutex);
    // Swaps this frame in and takes the former one out under a single lock, so concurrent calls
    // each compare with a complete frame, and the comparison itself runs unlocked. The baseline is
    // replaced whatever the verdict: a hand that enters and stays still raises a warning once,
    // then becomes part of the baseline.
    previous = std::exchange(state.baseline, AnomalyBaseline{f.w, f.h, luma});
  }
  if (!previous.luma) {
    return {true, 0.5f, "模拟异常检查：这是第一帧，还没有对比基线，本帧已存作基线（模拟识别，仅供参考）"};
  }
  // The loop below indexes both maps alike, so they must match in size and shape. A change of size
  // passes at 0.5 without comparing.
  if (previous.width != f.w || previous.height != f.h || previous.luma->size() != luma.size()) {
    return {true, 0.5f, "模拟异常检查：画面尺寸变了，已按本帧重建对比基线（模拟识别，仅供参考）"};
  }
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const int diff = static_cast<unsigned char>(luma[i]) - static_cast<unsigned char>((*previous.luma)[i]);
    if (std::abs(diff) > 30) ++changed;
  }
  const float r = static_cast<float>(changed) / static_cast<float>(std::max<std::size_t>(1, luma.size()));
  // At 320 × 180 this takes 2880 changed pixels out of 57600. Confidence grows from 0.615 at the
  // limit to 0.9 when everything changed.
  if (r >= 0.05f) {
    return {false, std::min(1.0f, 0.6f + 0.3f * std::min(r, 1.0f)),
            fmt::format(
                "模拟异常检查：画面有 {:.0f}% 区域刚刚发生变化，疑似有手或异物进入画面，请留意（模拟识别，仅供参考）",
                100.0f * r)};
  }
  return {true, 0.8f,
          fmt::format("模拟异常检查：画面变化很小（{:.0f}%），没有发现手或异物入框（模拟识别，仅供参考）", 100.0f * r)};
}

// The plan is examined before the picture, so a plan problem is reported even if the snapshot is
// unusable too. The missing quantity is the exception: it comes up after decoding, and just for
// count and match.
InferenceOutcome judge(const InferenceRequest& request, SimEngineState& state) {
  const std::string_view context_text = request.context ? text::trim_white(*request.context) : std::string_view();
  if (context_text.empty()) return skipped("not_configured", kNoContext);
  const auto context = codec::parse_json(context_text);
  if (!context) return skipped("not_configured", kBadContext);
  const auto check = check_of(*context);
  if (!check) return skipped("not_configured", kBadCheck);
  const auto expected = expectation_of(*context);

  const auto bytes = base64_decode(text::trim_white(request.image_base64));
  if (!bytes) return skipped("unavailable", kBadBase64);
  if (bytes->empty()) return skipped("unavailable", kNoImage);
  auto image = decode_jpeg_rgb(*bytes);
  if (!image) return skipped("unavailable", kNotJpeg);
  const Frame frame = scaled(std::move(*image));

  Verdict verdict;
  switch (*check) {
    case Check::count:
      if (!expected) return skipped("not_configured", kNoCountExpectation);
      verdict = count_check(frame, *expected);
      break;
    case Check::match:
      if (!expected) return skipped("not_configured", kNoMatchExpectation);
      verdict = match_check(frame, *expected);
      break;
    case Check::seal: verdict = seal_check(frame); break;
    case Check::label: verdict = label_check(frame); break;
    case Check::anomaly: verdict = anomaly_check(frame, state); break;
  }

  // Rounds to hundredths as a float; widening then shows the float's own error, so 0.85 enters the
  // JSON as about 0.85000002.
  const float confidence = std::round(verdict.confidence * 100.0f) / 100.0f;
  Json raw = Json::object();
  raw["check"] = check_word(*check);
  raw["confidence"] = static_cast<double>(confidence);
  raw["detail"] = verdict.text;
  raw["simulation"] = true;
  raw["verdict"] = verdict.pass ? "pass" : "warn";
  // The text was copied into raw["detail"] above; moving it any earlier would leave that field
  // without its text.
  return {"ok", std::move(verdict.text), std::move(raw)};
}

}  // namespace

std::shared_ptr<SimEngineState> shared_sim_engine_state() {
  // Initialisation of a local static happens once even when threads race for it, so callers end up
  // with the same mutex and baseline.
  static const auto state = std::make_shared<SimEngineState>();
  return state;
}

boost::asio::awaitable<InferenceOutcome> SimEngine::infer(InferenceRequest request) {
  // The request is held by value in the coroutine frame. Nothing suspends in between, so decoding
  // and the check occupy the executor's thread until the verdict is ready.
  co_return judge(request, *state_);
}

}  // namespace corvane::check_engines
