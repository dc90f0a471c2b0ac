// The ffmpeg texts of a download package: concat list quoting, filter option quoting, the font
// choice and the filter graph as exact text.
#include "core/lumetra/packages/package_ffmpeg.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;

TEST(PackageFfmpegTexts, ConcatListQuotesOnlySingleQuotes) {
  const struct {
    const char* name;
    std::vector<fs::path> paths;
    std::string expected;
  } cases[] = {
      {"empty list", {}, ""},
      {"backslashes kept",
       {"D:\\rec\\seg-1.mp4", "D:\\rec\\seg-2.mp4"},
       "file 'D:\\rec\\seg-1.mp4'\nfile 'D:\\rec\\seg-2.mp4'\n"},
      {"quote closed, escaped, reopened", {"D:\\O'Neil\\seg-1.mp4"}, "file 'D:\\O'\\''Neil\\seg-1.mp4'\n"},
      {"two quotes and a blank", {"/rec/it's a 'seg'.mp4"}, "file '/rec/it'\\''s a '\\''seg'\\''.mp4'\n"},
      {"bytes that are not UTF-8",
       {fs::path(std::string("/rec/\xff"
                             "a.mp4"))},
       "file '/rec/\xEF\xBF\xBD"
       "a.mp4'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_concat_path(c.paths), c.expected);
  }
}

TEST(PackageFfmpegTexts, FilterPathEscapesInOrder) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"D:\\work\\wm.txt", "'D\\:/work/wm.txt'"},
      {"C:/Windows/Fonts/msyh.ttc", "'C\\:/Windows/Fonts/msyh.ttc'"},
      // The backslash the colon gets is added after backslashes became "/".
      {"a\\:b", "'a/\\:b'"},
      {"/tmp/o'k/wm.txt", "'/tmp/o'\\''k/wm.txt'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(escape_filter_path(c.path), c.expected);
  }
}

TEST(PackageFfmpegTexts, FilterGraphWithAndWithoutFont) {
  const std::string brand(package_brand_text());
  ASSERT_FALSE(brand.empty());
  const fs::path wm = "/tmp/lm-b3-s'1.wm.txt";
  const std::string w = "'/tmp/lm-b3-s'\\''1.wm.txt'";
  const std::string tail =
      "[lm_trace];[1:v]format=rgba,colorchannelmixer=aa=0.8[lm_wm0];"
      "[lm_wm0][lm_trace]scale2ref=w='in_w*0.20':h='in_w*0.20*main_h/main_w'[lm_wm][lm_base];"
      "[lm_base][lm_wm]overlay=x='main_w-overlay_w-16':y='main_h-overlay_h-64'[lm_brand];[lm_brand]";

  const std::string trace_plain = "drawtext=textfile=" + w +
                                  ":expansion=none:fontsize=28:fontcolor=white:borderw=2:bordercolor=black:"
                                  "x=w-text_w-16:y=16";
  EXPECT_EQ(watermark_text_filter(std::nullopt, wm), trace_plain);
  EXPECT_EQ(evidence_filter_graph(std::nullopt, wm),
            "[0:v]" + trace_plain + tail + "drawtext=text='" + brand +
                "':fontsize=26:fontcolor=white@0.88:borderw=1:bordercolor=black@0.5:x=w-text_w-16:y=h-text_h-14"
                "[vout]");

  const fs::path font = "C:/Windows/Fonts/msyh.ttc";
  const std::string f = "'C\\:/Windows/Fonts/msyh.ttc'";
  const std::string trace_font = "drawtext=fontfile=" + f + ":textfile=" + w +
                                 ":expansion=none:fontsize=28:fontcolor=white:borderw=2:bordercolor=black:"
                                 "x=w-text_w-16:y=16";
  EXPECT_EQ(watermark_text_filter(font, wm), trace_font);
  EXPECT_EQ(evidence_filter_graph(font, wm),
            "[0:v]" + trace_font + tail + "drawtext=fontfile=" + f + ":text='" + brand +
                "':fontsize=26:fontcolor=white@0.88:borderw=1:bordercolor=black@0.5:x=w-text_w-16:y=h-text_h-14"
                "[vout]");
}

TEST(PackageFfmpegTexts, BrandTextNeedsNoEscaping) {
  const std::string_view brand = package_brand_text();
  for (const char c : brand) {
    SCOPED_TRACE(brand);
    EXPECT_EQ(std::string_view("':\\%").find(c), std::string_view::npos);
  }
}

TEST(PackageFfmpegTexts, FontIsTheFirstCandidateThatExists) {
  testing::TempDir dir;
  const fs::path first = dir / "first.ttc";
  const fs::path second = dir / "second.ttc";
  const fs::path missing = dir / "missing.ttc";
  testing::write_file(second, "font");
  EXPECT_EQ(pick_watermark_font({missing, second}), second);
  EXPECT_EQ(pick_watermark_font({missing, dir / "also-missing.ttc"}), std::nullopt);
  EXPECT_EQ(pick_watermark_font({}), std::nullopt);
  testing::write_file(first, "font");
  EXPECT_EQ(pick_watermark_font({first, second}), first);
}

}  // namespace
}  // namespace corvane::lumetra
