#pragma once
// The texts a download package hands to ffmpeg: the concat list that joins segment files, paths
// quoted for filter options, the watermark font, the drawtext filter of the trace line and the
// whole filter graph (trace line top right, brand picture and brand text bottom right). Pure apart
// from pick_watermark_font, which looks at the file system.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::lumetra {

// An ffmpeg concat list naming the paths in order: one line "file '<path>'\n" each, a single quote
// inside a path written as '\'' and nothing else changed. The empty list gives the empty text.
// Readers pass it with "-f concat -safe 0", so every path should be absolute.
std::string quote_concat_path(const std::vector<std::filesystem::path>& paths);

// A path (or any text) quoted as an option value inside a filter description: backslashes become
// "/", then each ":" is escaped with a backslash and each "'" becomes '\'', all in single quotes.
std::string escape_filter_path(const std::filesystem::path& path);

// CJK fonts tried for the burnt-in texts, first found wins (Debian's fonts-noto-cjk, then WenQuanYi).
const std::vector<std::filesystem::path>& watermark_font_candidates();

// The first candidate that exists (its metadata can be read); none gives drawtext's default font.
std::optional<std::filesystem::path> pick_watermark_font(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> pick_watermark_font();

// The drawtext filter that draws the text file 16 pixels from the top right corner. The file's
// text is drawn as it is: "%" sequences in it are not expanded.
std::string watermark_text_filter(const std::optional<std::filesystem::path>& font,
                                  const std::filesystem::path& text_file);

// The brand text burnt in under the brand picture: this build brand's web domain. It goes into the
// filter text as it is; the build accepts only host names there (no quote, colon, backslash, "%").
std::string_view package_brand_text();

// The filter graph over input 0 (the joined segments) and input 1 (the looped brand picture),
// ending in the label [vout].
std::string evidence_filter_graph(const std::optional<std::filesystem::path>& font,
                                  const std::filesystem::path& text_file);

}  // namespace corvane::lumetra
