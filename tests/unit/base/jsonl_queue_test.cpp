/*
 * Runs the queue against real files in a temporary folder: values are appended one per line, read
 * back as entries and bad lines, and rewritten as a whole. Several tests write raw bytes first and
 * compare the bytes on disk afterwards, so line endings and stray files count as much as parsed
 * values. Reading only reports bad lines; a rewrite moves them to a sibling file, and that step
 * has to succeed before the queue file changes. The last two tests use two queue objects on one
 * file from two threads and count what survived.
 */
#include "core/base/jsonl_queue.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(JsonlQueue, AppendsCompactLinesAndReadsThemBack) {
  corvane::testing::TempDir dir;
  JsonlQueue queue(dir / "sub" / "jobs.jsonl");  // the folder is created on first append
  ASSERT_TRUE(queue.append(json{{"a", 1}, {"b", "x y"}}).has_value());
  ASSERT_TRUE(queue.append(json::array({1, 2})).has_value());
  // The expected bytes pin the format: no space after a colon or comma, spaces inside strings
  // kept, and a newline after the last value too.
  EXPECT_EQ(corvane::testing::read_file(dir / "sub" / "jobs.jsonl"), "{\"a\":1,\"b\":\"x y\"}\n[1,2]\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "sub" / "jobs.jsonl").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto contents = queue.read();
  ASSERT_TRUE(contents.has_value());
  ASSERT_EQ(contents->entries.size(), 2u);
  EXPECT_EQ(contents->entries[0]["b"], "x y");
  EXPECT_TRUE(contents->bad_lines.empty());
}

TEST(JsonlQueue, MissingFileReadsEmpty) {
  corvane::testing::TempDir dir;
  // A missing file is a success with nothing in it, so a caller need not test for the file before
  // reading.
  auto contents = JsonlQueue(dir / "none.jsonl").read();
  ASSERT_TRUE(contents.has_value());
  EXPECT_TRUE(contents->entries.empty());
  EXPECT_TRUE(contents->bad_lines.empty());
}

TEST(JsonlQueue, BadSiblingName) {
  // A final `.jsonl` is replaced rather than extended, while a name without it, such as `outbox`,
  // has `.bad.jsonl` added.
  EXPECT_EQ(JsonlQueue("/q/dimensioning-queue.jsonl").bad_path(), fs::path("/q/dimensioning-queue.bad.jsonl"));
  EXPECT_EQ(JsonlQueue("/q/outbox").bad_path(), fs::path("/q/outbox.bad.jsonl"));
  EXPECT_EQ(JsonlQueue("/q/a/../x.jsonl").path(), fs::path("/q/x.jsonl"));
}

TEST(JsonlQueue, UnreadableLineMovesToBadFileAtNextRewrite) {
  corvane::testing::TempDir dir;
  const auto path = dir / "queue.jsonl";
  const auto bad = dir / "queue.bad.jsonl";
  // One text covers the line rules: a CRLF ending, an empty line, a line of spaces, a broken line
  // with padding, and a last line without a newline. The two blank lines count neither as entries
  // nor as bad lines, which leaves three entries and one bad line.
  corvane::testing::write_file(path, "{\"n\":1}\r\n\n   \n  {not json  \n{\"n\":2}\n{\"n\":3}");
  JsonlQueue queue(path);

  // Reading reports the bad line (trimmed) but changes nothing.
  auto contents = queue.read();
  ASSERT_TRUE(contents.has_value());
  ASSERT_EQ(contents->entries.size(), 3u);
  EXPECT_EQ(contents->entries[2]["n"], 3);
  EXPECT_EQ(contents->bad_lines, std::vector<std::string>{"{not json"});
  EXPECT_FALSE(fs::exists(bad));

  // The next rewrite moves it out.
  ASSERT_TRUE(queue
                  .update([](std::vector<json>& entries) {
                    entries.push_back(json{{"n", 4}});
                    return ok();
                  })
                  .has_value());
  // The rewrite also tidies the file: the carriage return and blank lines are gone, and `{"n":3}`
  // has gained its newline.
  EXPECT_EQ(corvane::testing::read_file(path), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
  EXPECT_EQ(corvane::testing::read_file(bad), "{not json\n");
  auto after = queue.read();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->entries.size(), 4u);
  EXPECT_TRUE(after->bad_lines.empty());

  // Later bad lines are appended to the same quarantine file.
  ASSERT_TRUE(queue.rewrite({json{{"n", 9}}}, {"oops"}).has_value());
  EXPECT_EQ(corvane::testing::read_file(bad), "{not json\noops\n");
  EXPECT_EQ(corvane::testing::read_file(path), "{\"n\":9}\n");
  ASSERT_TRUE(queue.rewrite({}).has_value());
  EXPECT_EQ(corvane::testing::read_file(path), "");
}

TEST(JsonlQueue, AcceptCheckTurnsRefusedValuesIntoBadLines) {
  corvane::testing::TempDir dir;
  corvane::testing::write_file(dir / "q.jsonl", "{\"id\":1}\n42\n{\"other\":true}\n");
  // The check sees values that already parsed. `42` is valid JSON but no object, so it is reported
  // exactly like a line that does not parse, in file order.
  JsonlQueue queue(dir / "q.jsonl", [](const json& v) { return v.is_object() && v.contains("id"); });
  auto contents = queue.read();
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->entries.size(), 1u);
  EXPECT_EQ(contents->bad_lines, (std::vector<std::string>{"42", "{\"other\":true}"}));
}

TEST(JsonlQueue, FailedChangeWritesNothing) {
  corvane::testing::TempDir dir;
  corvane::testing::write_file(dir / "q.jsonl", "{\"id\":1}\nbad\n");
  JsonlQueue queue(dir / "q.jsonl");
  auto result = queue.update([](std::vector<json>& entries) {
    // Clearing the list before failing makes the test strict: if the entries were written despite
    // the error, the file would end up empty.
    entries.clear();
    return fail("no_change");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "no_change");
  EXPECT_EQ(corvane::testing::read_file(dir / "q.jsonl"), "{\"id\":1}\nbad\n");
  EXPECT_FALSE(fs::exists(dir / "q.bad.jsonl"));
}

TEST(JsonlQueue, QuarantineFailureLeavesQueueUntouched) {
  corvane::testing::TempDir dir;
  corvane::testing::write_file(dir / "q.jsonl", "{\"id\":1}\nbad\n");
  fs::create_directory(dir / "q.bad.jsonl");  // cannot be opened for appending
  JsonlQueue queue(dir / "q.jsonl");
  auto result = queue.update([](std::vector<json>&) { return ok(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text.find("q.bad.jsonl"), std::string::npos) << result.error().text;
  EXPECT_EQ(corvane::testing::read_file(dir / "q.jsonl"), "{\"id\":1}\nbad\n");

  // A caller that wants to go on anyway uses the pieces.
  const auto locked = queue.lock();
  auto contents = locked.read();
  ASSERT_TRUE(contents.has_value());
  EXPECT_FALSE(locked.quarantine(contents->bad_lines).has_value());
  ASSERT_TRUE(locked.rewrite(contents->entries).has_value());
  EXPECT_EQ(corvane::testing::read_file(dir / "q.jsonl"), "{\"id\":1}\n");
}

TEST(JsonlQueue, AppendAfterTornLineKeepsNewLineReadable) {
  corvane::testing::TempDir dir;
  // The last line has no newline, as after an interrupted write. An append that did not start a
  // new line first would give `{"id":{"id":2}`, and the new value would be lost with the torn one.
  corvane::testing::write_file(dir / "q.jsonl", "{\"id\":1}\n{\"id\":");
  JsonlQueue queue(dir / "q.jsonl");
  ASSERT_TRUE(queue.append(json{{"id", 2}}).has_value());
  auto contents = queue.read();
  ASSERT_TRUE(contents.has_value());
  ASSERT_EQ(contents->entries.size(), 2u);
  EXPECT_EQ(contents->entries[1]["id"], 2);
  EXPECT_EQ(contents->bad_lines, std::vector<std::string>{"{\"id\":"});
}

TEST(JsonlQueue, UnserialisableValueIsAnErrorAndWritesNothing) {
  corvane::testing::TempDir dir;
  JsonlQueue queue(dir / "q.jsonl");
  ASSERT_TRUE(queue.append(json{{"id", 1}}).has_value());
  // The bytes FF and FE never occur in UTF-8, and nlohmann's default dump throws on them. The
  // queue has to turn that into an error result before it touches the file.
  auto appended = queue.append(json{{"text", std::string("\xff\xfe")}});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().text.rfind("cannot serialise JSON", 0), 0u);
  EXPECT_FALSE(queue.rewrite({json(std::string("\xc3"))}).has_value());
  EXPECT_EQ(corvane::testing::read_file(dir / "q.jsonl"), "{\"id\":1}\n");
}

TEST(JsonlQueue, TwoThreadsAppendingLoseNothing) {
  corvane::testing::TempDir dir;
  // Two spellings of the same path share the process-wide lock.
  JsonlQueue first(dir / "q.jsonl");
  JsonlQueue second(dir / "sub" / ".." / "q.jsonl");
  fs::create_directory(dir / "sub");
  const auto run = [](const JsonlQueue& queue, int thread) {
    // A failed ASSERT returns from this lambda alone, so the other thread carries on and both are
    // still joined.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.append(json{{"t", thread}, {"i", i}}).has_value());
  };
  // std::thread copies its arguments; std::cref makes both threads work on the queue objects
  // declared above.
  std::thread a(run, std::cref(first), 0);
  std::thread b(run, std::cref(second), 1);
  a.join();
  b.join();

  auto contents = first.read();
  ASSERT_TRUE(contents.has_value());
  EXPECT_TRUE(contents->bad_lines.empty());
  // The set of distinct pairs is needed beside the plain count, because one entry written twice
  // could hide another that was lost.
  std::set<std::pair<int, int>> seen;
  for (const auto& entry : contents->entries) seen.emplace(entry["t"].get<int>(), entry["i"].get<int>());
  EXPECT_EQ(contents->entries.size(), 2000u);
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(JsonlQueue, ConcurrentReadModifyWriteLosesNothing) {
  corvane::testing::TempDir dir;
  JsonlQueue first(dir / "q.jsonl");
  JsonlQueue second(dir / "q.jsonl");
  // Each update reads the list, adds one entry and writes it all back. Without one lock over the
  // whole cycle, a thread could write back a list that lacks the other's newest entry, and the
  // total would fall below 400.
  const auto run = [](const JsonlQueue& queue, int thread) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(queue
                      .update([&](std::vector<json>& entries) {
                        entries.push_back(json{{"t", thread}, {"i", i}});
                        return ok();
                      })
                      .has_value());
    }
  };
  std::thread a(run, std::cref(first), 0);
  std::thread b(run, std::cref(second), 1);
  a.join();
  b.join();
  auto contents = first.read();
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->entries.size(), 400u);
}
