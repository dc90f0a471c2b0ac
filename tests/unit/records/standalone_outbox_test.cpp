/*
 * Checks the JSON line written for one outbox entry: how its time is worded, the order of its
 * members, and that it reads back as an equal entry. The time cases vary only created_at through
 * entry_at and cut that value out of the line with created_at_of.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/records/standalone_outbox.hpp"

using namespace corvane::standalone;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// 2024-05-01T08:30:00Z
const corvane::WallTime kWhole{std::chrono::seconds{1'714'552'200}};

OutboxEntry entry_at(corvane::WallTime created_at) {
  return OutboxEntry{"0f8fad5b-d9cb-469f-a165-70867728950e", "key-1", "order.packed", json::object(), 0, created_at};
}

// Relies on created_at being the last member. The key with its quotes and colon is 13 characters;
// the 14th one taken off the length is the closing brace, so the result keeps its quotes. A line
// without the key gives an empty string.
std::string created_at_of(const std::string& line) {
  const auto at = line.find(R"("created_at":)");
  return at == std::string::npos ? std::string() : line.substr(at + 13, line.size() - at - 14);
}

}  // namespace

TEST(StandaloneOutbox, CreatedAtUsesTheFewestFractionDigits) {
  // Fractions come in groups of three digits: none, 3, 6 or 9. 250100us therefore keeps its
  // trailing zeros as .250100, and 123456700ns needs all nine.
  const std::vector<std::pair<corvane::WallTime, std::string>> cases = {
      {kWhole, R"("2024-05-01T08:30:00Z")"},
      {kWhole + 250ms, R"("2024-05-01T08:30:00.250Z")"},
      {kWhole + 1ms, R"("2024-05-01T08:30:00.001Z")"},
      {kWhole + 123456us, R"("2024-05-01T08:30:00.123456Z")"},
      {kWhole + 250100us, R"("2024-05-01T08:30:00.250100Z")"},
      {kWhole + 123456700ns, R"("2024-05-01T08:30:00.123456700Z")"},
      {kWhole + 1ns, R"("2024-05-01T08:30:00.000000001Z")"},
      {corvane::WallTime{}, R"("1970-01-01T00:00:00Z")"},
  };
  for (const auto& [time, expected] : cases) EXPECT_EQ(created_at_of(outbox_entry_to_json(entry_at(time))), expected);
}

TEST(StandaloneOutbox, LineHasMembersInOrderAndStaysOneLine) {
  // The keys go in as b, a and y, x but are written sorted, because nlohmann::json keeps object
  // members ordered by key. The line break in the event type must come out escaped.
  json payload = json::object();
  payload["b"] = "二";
  payload["a"] = {{"y", 1}, {"x", nullptr}};
  OutboxEntry entry{"0f8fad5b-d9cb-469f-a165-70867728950e", "k\\1", "pack\n\"done\"", payload, 0, kWhole + 250ms};
  const std::string line = outbox_entry_to_json(entry);
  EXPECT_EQ(line,
            R"({"entry_id":"0f8fad5b-d9cb-469f-a165-70867728950e","idempotency_key":"k\\1",)"
            R"("event_type":"pack\n\"done\"","payload":{"a":{"x":null,"y":1},"b":"二"},)"
            R"("attempts":0,"created_at":"2024-05-01T08:30:00.250Z"})");
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // The line reads back as the same entry.
  auto back = corvane::codec::read_json<OutboxEntry>(line);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, entry);
}
