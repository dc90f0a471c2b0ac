/*
 * Pins the JSON text of bundle requests: absent note and requested_at are left out instead of
 * written as null, 4294967295 (the largest 32-bit value) is kept, and Chinese text is not escaped.
 */
#include "core/records/result_records.hpp"

#include <gtest/gtest.h>

using namespace corvane::records;
namespace codec = corvane::codec;

TEST(ResultRecords, BundleRequestsAreTextInDeclarationOrder) {
  EXPECT_EQ(codec::write_json(std::vector<DiagBundleRequest>{}), "[]");
  EXPECT_EQ(codec::write_json(std::vector<DiagBundleRequest>{{"req-2", 4294967295u, std::nullopt, std::nullopt},
                                                             {"req-1", 24, "打印机问题", "2024-05-01T08:30:00Z"}}),
            R"([{"id":"req-2","hours":4294967295},)"
            R"({"id":"req-1","hours":24,"note":"打印机问题","requested_at":"2024-05-01T08:30:00Z"}])");
}
