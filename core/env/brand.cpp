/*
 * Finds build-time brand data by id: the id's position in a header array is the index into a
 * parallel array from the generated source. Records are built in layers, from the embedded JSON
 * text to the decoded record and then to a label with defaults. Domains use a second, longer id
 * list and involve no JSON.
 */
#include "core/env/brand.hpp"

namespace corvane::env {

namespace detail {
// Defined in the generated brand data source.
extern const std::string_view kBrandJson[4];
// Five entries in the order of kKnownBrandIds, whereas kBrandJson has four in the order of
// kBrandIds. Reordering an id list without its arrays would give one brand the data of another.
extern const std::string_view kBrandWebDomains[5];
extern const std::span<const std::string_view> kBrandBackendDomains[5];
extern const std::string_view kDownloadHost;
}  // namespace detail

const codec::RecordInfo& describe(codec::Tag<BrandRecord>) {
  // Built once, on the first call; C++ makes that initialisation thread-safe, and the returned
  // reference stays valid. The strings are the JSON keys, so renaming a member does not change the
  // format.
  static const codec::RecordInfo info = codec::record<BrandRecord>("BrandRecord")
                                            .field("id", &BrandRecord::id)
                                            .field("productName", &BrandRecord::product_name)
                                            .field("shortName", &BrandRecord::short_name)
                                            .field("shortDescription", &BrandRecord::short_description)
                                            .field("windowTitle", &BrandRecord::window_title)
                                            .field("testLabel", &BrandRecord::test_label)
                                            .field("identifier", &BrandRecord::identifier)
                                            .field("channelDir", &BrandRecord::channel_dir)
                                            .field("updaterUrl", &BrandRecord::updater_url)
                                            .field("downloadUrl", &BrandRecord::download_url)
                                            .field("accent", &BrandRecord::accent)
                                            .field("accentDark", &BrandRecord::accent_dark);
  return info;
}

std::string_view brand_json_text(std::string_view id) {
  for (std::size_t i = 0; i < kBrandIds.size(); ++i) {
    if (kBrandIds[i] == id) return detail::kBrandJson[i];
  }
  return {};
}

std::optional<BrandRecord> brand_record(std::string_view id) {
  const std::string_view text = brand_json_text(id);
  // Empty text stands for an unknown id and gives none, unlike a text that fails to decode, which
  // gives an empty record.
  if (text.empty()) return std::nullopt;
  auto record = codec::read_json<BrandRecord>(text);
  // The texts are ours and checked by the tests; a damaged one leaves every key at its default.
  if (!record) return BrandRecord{};
  return std::move(*record);
}

BrandLabel brand_record_for(std::string_view id) {
  auto record = brand_record(id);
  // "varnello" has a web domain but no record, so its label is "varnello" with "#6b7280".
  if (!record) return {std::string(id), "#6b7280"};
  return {record->short_name.value_or("Corvane"), record->accent.value_or("#0f766e")};
}

std::string_view build_brand_id() { return CORVANE_BRAND; }

// The fallback covers a build id outside the four: the result is then an empty record.
BrandRecord build_brand_record() { return brand_record(build_brand_id()).value_or(BrandRecord{}); }

std::optional<std::string_view> brand_web_domain(std::string_view id) {
  for (std::size_t i = 0; i < kKnownBrandIds.size(); ++i) {
    if (kKnownBrandIds[i] == id) return detail::kBrandWebDomains[i];
  }
  return std::nullopt;
}

std::span<const std::string_view> brand_backend_domains(std::string_view id) {
  for (std::size_t i = 0; i < kKnownBrandIds.size(); ++i) {
    if (kKnownBrandIds[i] == id) return detail::kBrandBackendDomains[i];
  }
  return {};
}

std::string_view download_host() { return detail::kDownloadHost; }

}  // namespace corvane::env
