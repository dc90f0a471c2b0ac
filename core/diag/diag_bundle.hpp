#pragma once
// Diagnostic bundles: an excerpt of the hub's own log files (the newest 2000 lines that mention
// diag, ERROR or WARN) that the user sends to support, and its redaction before it leaves.
//
// Threading: any thread. Building reads files and blocks: run it on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::diag {

inline constexpr std::size_t kBundleMaxLines = 2000;
inline constexpr std::size_t kBundleMaxBytes = 921'600;
inline constexpr std::string_view kBundleTruncatedMarker = "\n[truncated]";
// The hours of a bundle the user sends unasked, or of a request that names none.
inline constexpr std::uint32_t kDefaultBundleHours = 24;

// "[diag segment: last <hours>h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\n".
std::string diag_bundle_header(std::uint32_t hours);

// build_diag_bundle_text over the hub home folder.
std::string build_diag_bundle(std::uint32_t hours);

// The header, then the selected lines joined with line feeds. Files in order: "hub.log.4" to
// "hub.log.1" when present, then the dated logs oldest first and "hub.log". A line is selected when
// its ASCII lower case holds "diag" or it holds "ERROR" or "WARN"; empty lines never. A missing or
// unreadable file, or one with any invalid UTF-8, adds nothing. Files are read in chunks and only
// the newest selected lines are held. The hours appear only in the header.
std::string build_diag_bundle_text(const std::filesystem::path& folder, std::uint32_t hours);

// Line by line (a CR before each LF dropped): the outgoing redaction, and a line the residue
// check still flags becomes "[redacted]"; joined with LF. A result over 921,600 bytes is cut at the
// last character boundary at or before that byte and ends with "\n[truncated]".
std::string redact_bundle_text(std::string_view text);

}  // namespace corvane::diag
