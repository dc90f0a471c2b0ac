/*
 * Builds the texts ffmpeg reads when a package is made: a concat list of segment files and a
 * filter graph. The graph wraps the trace filter, and both draw with the same optional font, so a
 * missing font falls back to drawtext's default for both texts. Paths inside filters go through
 * the filter quoting, while concat paths get a lighter quoting because the two syntaxes differ.
 */
#include "core/lumetra/packages/package_ffmpeg.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/env/brand.hpp"
#include "core/platform/process.hpp"

namespace corvane::lumetra {
namespace {

namespace fs = std::filesystem;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so turning ":" into "\:" does not match its own
  // colon again. `from` must not be empty, or the loop would never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

// drawtext's own "%{...}" expansion is off: the trace line comes from the cloud, and ffmpeg drops a
// whole text with a stray "%" while still exiting 0.
constexpr std::string_view kTraceStyle =
    ":expansion=none:fontsize=28:fontcolor=white:borderw=2:bordercolor=black:x=w-text_w-16:y=16";
constexpr std::string_view kBrandStyle =
    ":fontsize=26:fontcolor=white@0.88:borderw=1:bordercolor=black@0.5:x=w-text_w-16:y=h-text_h-14";

}  // namespace

std::string quote_concat_path(const std::vector<fs::path>& paths) {
  std::string out;
  for (const fs::path& path : paths) {
    std::string text = path_text(path);
    // For example /a/it's.mp4 gives the line file '/a/it'\''s.mp4'.
    replace_all(text, "'", "'\\''");
    out += "file '";
    out += text;
    out += "'\n";
  }
  return out;
}

std::string escape_filter_path(const fs::path& path) {
  std::string text = path_text(path);
  // Backslashes go first: done after the next step, the escape in "a\:b" would itself become a
  // slash.
  replace_all(text, "\\", "/");
  replace_all(text, ":", "\\:");
  replace_all(text, "'", "'\\''");
  return "'" + text + "'";
}

const std::vector<fs::path>& watermark_font_candidates() {
  static const std::vector<fs::path> fonts = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                              "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"};
  return fonts;
}

std::optional<fs::path> pick_watermark_font(const std::vector<fs::path>& candidates) {
  for (const fs::path& font : candidates) {
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; the status it returns does not
    // count as existing, so the next candidate is tried.
    if (fs::exists(fs::status(font, ec))) return font;
  }
  return std::nullopt;
}

std::optional<fs::path> pick_watermark_font() { return pick_watermark_font(watermark_font_candidates()); }

std::string watermark_text_filter(const std::optional<fs::path>& font, const fs::path& text_file) {
  if (font) {
    return fmt::format("drawtext=fontfile={}:textfile={}{}", escape_filter_path(*font), escape_filter_path(text_file),
                       kTraceStyle);
  }
  return fmt::format("drawtext=textfile={}{}", escape_filter_path(text_file), kTraceStyle);
}

std::string_view package_brand_text() { return env::brand_web_domain(env::build_brand_id()).value_or(""); }

std::string evidence_filter_graph(const std::optional<fs::path>& font, const fs::path& text_file) {
  const std::string brand = font ? fmt::format("drawtext=fontfile={}:text='{}'{}", escape_filter_path(*font),
                                               package_brand_text(), kBrandStyle)
                                 : fmt::format("drawtext=text='{}'{}", package_brand_text(), kBrandStyle);
  // The picture becomes a fifth of the video's width and keeps its shape: on a 1920 wide video, a
  // 1000x250 picture becomes 384x96. It sits 64 pixels above the bottom edge, which leaves the
  // strip below it for the brand text.
  return fmt::format(
      "[0:v]{}[lm_trace];[1:v]format=rgba,colorchannelmixer=aa=0.8[lm_wm0];"
      "[lm_wm0][lm_trace]scale2ref=w='in_w*0.20':h='in_w*0.20*main_h/main_w'[lm_wm][lm_base];"
      "[lm_base][lm_wm]overlay=x='main_w-overlay_w-16':y='main_h-overlay_h-64'[lm_brand];[lm_brand]{}[vout]",
      watermark_text_filter(font, text_file), brand);
}

}  // namespace corvane::lumetra
