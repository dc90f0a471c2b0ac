#pragma once
// The four brands the product is sold under. Every build carries the records of all four as
// embedded JSON texts (the same files as the page's brand.js: app/ui/brands/<id>.json) and one of
// them as its own brand, chosen at build time (CMake cache variable CORVANE_BRAND). Host names of
// the download host, the brands' web domains and their backend domains are build settings too.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/record_codec.hpp"

namespace corvane::env {

// One brand's record; every value is text. A key missing from the JSON text reads as none.
struct BrandRecord {
  std::optional<std::string> id;
  std::optional<std::string> product_name;       // "productName"
  std::optional<std::string> short_name;         // "shortName"
  std::optional<std::string> short_description;  // "shortDescription"
  std::optional<std::string> window_title;       // "windowTitle"
  std::optional<std::string> test_label;         // "testLabel"
  std::optional<std::string> identifier;
  std::optional<std::string> channel_dir;   // "channelDir"
  std::optional<std::string> updater_url;   // "updaterUrl"
  std::optional<std::string> download_url;  // "downloadUrl"
  std::optional<std::string> accent;        // "#" and six hex digits
  std::optional<std::string> accent_dark;   // "accentDark"

  bool operator==(const BrandRecord&) const = default;
};
const codec::RecordInfo& describe(codec::Tag<BrandRecord>);

// What labels a thing made by some brand's build (binding rows).
struct BrandLabel {
  std::string short_name;
  std::string accent;

  bool operator==(const BrandLabel&) const = default;
};

// The four brands, maker brand first.
inline constexpr std::array<std::string_view, 4> kBrandIds = {"quillory", "tavrin", "quessel", "ombrak"};
// Brand words with a web domain: the four brands and the dimensioning product.
inline constexpr std::array<std::string_view, 5> kKnownBrandIds = {"quillory", "tavrin", "quessel", "ombrak",
                                                                   "varnello"};
// The main brand, whose web domain matches every brand.
inline constexpr std::string_view kMainBrandId = "quillory";

// The label for a brand id: exact, case-sensitive match against the four ids. A known id gives its
// `shortName` and `accent` (defaults "Corvane" and "#0f766e" when the record lacks them); any
// other id, the empty one included, gives the id itself and "#6b7280".
BrandLabel brand_record_for(std::string_view id);

// The whole record of one of the four brands; none for any other id.
std::optional<BrandRecord> brand_record(std::string_view id);

// The embedded JSON text of one of the four brands; empty for any other id.
std::string_view brand_json_text(std::string_view id);

// The brand of this build and its record.
std::string_view build_brand_id();
BrandRecord build_brand_record();

// The web domain (lower case) of a known brand id, exact match; none for any other text.
std::optional<std::string_view> brand_web_domain(std::string_view id);

// The backend domains (lower case, each with a dot) of a known brand id, exact match: the hosts a
// cloud backend URL from a pairing may name are these and their subdomains. A build setting; by
// default the brand's web domain alone. Empty for any other text.
std::span<const std::string_view> brand_backend_domains(std::string_view id);

// Host of the maker's download host that every brand's `updaterUrl` points to.
std::string_view download_host();

}  // namespace corvane::env
