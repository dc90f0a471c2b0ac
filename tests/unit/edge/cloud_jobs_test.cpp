// Cloud print jobs against the fake cloud's `print_jobs` table and a raw TCP label printer: claims
// in order, what the printer receives, the rows' end states and log lines, the fallback read and
// the filters' encoding; and the two log-line key readers.
#include "core/edge/cloud_jobs.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/devices/printer/spooler_transport.hpp"
#include "core/devices/printer/test_page.hpp"
#include "core/runtime/task_runtime.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/support/cupsd_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/printer_entries.hpp"
#include "tests/support/proc_tree.hpp"
#include "tests/support/tcp_printer.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::edge {
namespace {

namespace ts = corvane::testing;
using json = nlohmann::json;

constexpr const char* kOrg = "0b6f2c1e-4a1d-4c39-9a77-1f0d7c2b9e01";
constexpr const char* kMapped = "6f1c9a3e-2b4d-4e8f-a1c2-3d4e5f6a7b8c";
// No mapping in these tests names this device id, so a row that carries it must still be queued
// after a poll.
constexpr const char* kUnmapped = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Each line goes through both readers, so a case also shows that one reader ignores the other's
// key. A job_id value ends at a space, at either kind of comma or where the next job_id= starts; a
// space right after the equals sign means no key, not "12". A task key needs exactly one space
// after 任务, so "任务完成" and the line with two spaces give none, and the key comes back with "cloud:"
// in front.
TEST(JobKeys, FromLogLines) {
  const struct {
    const char* line;
    std::optional<std::string> job;
    std::optional<std::string> task;
  } cases[] = {
      {"printed job_id=42 ok", "42", std::nullopt},
      {"job_id= 12", std::nullopt, std::nullopt},
      {"job_id=7，ok", "7", std::nullopt},
      {"job_id=7,copies=2", "7", std::nullopt},
      {"job_id=abcjob_id=def", "abc", std::nullopt},
      {"no key here", std::nullopt, std::nullopt},
      {"领取任务 t1 成功", std::nullopt, "cloud:t1"},
      {"任务 a-1\t打印完成", std::nullopt, "cloud:a-1"},
      {"任务 x任务 y", std::nullopt, "cloud:x"},
      {"任务  空", std::nullopt, std::nullopt},
      {"任务完成", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_job_key(c.line), c.job) << c.line;
    EXPECT_EQ(claimed_task_key(c.line), c.task) << c.line;
  }
}

// Runs of blanks and control characters become one space and the ends are trimmed; an escape byte
// goes the same way, but the "[31m" after it is plain text and stays. Each invalid byte turns into
// its own U+FFFD. Titles are cut at 100 and trimmed after the cut: 99 x's plus " y" is 101 long,
// the cut leaves a space at the end, and 99 x's remain. With 98 x's the whole name is exactly 100
// and is kept.
TEST(JobTitles, DocumentNamesBecomeSafeSpoolerTitles) {
  const struct {
    std::string name;
    std::string title;
  } cases[] = {
      {"Invoice 42.pdf", "Invoice 42.pdf"},
      {"  发货单\n\t#7 \x01 ", "发货单 #7"},
      {"a\x1b[31mb", "a [31mb"},
      {"bad\xff\xfe", "bad\uFFFD\uFFFD"},
      {"\r\n \x7f", ""},
      {std::string(150, 'x'), std::string(100, 'x')},
      {std::string(99, 'x') + " y", std::string(99, 'x')},
      {std::string(98, 'x') + " y", std::string(98, 'x') + " y"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_job_title(c.name), c.title) << c.name;
}

// A test must set state_, through use_printer() or by hand, before its first poll(). The hub state
// outlives a poll, so a second poll() in one test runs against the same hub.
class CloudPrintJobs : public ::testing::Test {
 protected:
  // The name "Desk label" has to match the printer name in poll()'s default mapping; change one
  // alone and jobs for kMapped find no printer.
  void use_printer(const std::string& address) {
    config::HubConfig config;
    config::PrinterEntry label;
    label.name = "Desk label";
    label.device_id = "net:" + address;
    label.connection = "network";
    label.address = address;
    label.kind = "label";
    config.printers = {label};
    state_ = ws::create_hub_state(std::move(config));
  }
  // Fills in what a test leaves out. The organisation is overwritten in every row, while a device
  // id or creation time given by the test is kept. The default time uses the row's index in this
  // call, counted over all rows, as a single digit of seconds, so it suits calls of up to ten
  // rows.
  void queue(std::vector<json> rows) {
    int n = 0;
    for (json& row : rows) {
      row["organization_id"] = kOrg;
      if (!row.contains("device_id")) row["device_id"] = kMapped;
      if (!row.contains("created_at")) row["created_at"] = "2026-03-01T08:00:0" + std::to_string(n) + "Z";
      ++n;
    }
    cloud_.insert_rows("print_jobs", json(rows));
  }
  // Fetches the table anew at each call, so the result is the row as it stood then. An unknown id
  // gives a null value; subscripting that temporary yields null again, so a status check fails
  // instead of throwing.
  json row(const std::string& id) {
    for (const json& r : cloud_.rows("print_jobs")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  // Runs one poll to its end on the calling thread, so checks after it need no waiting. Each call
  // makes a new REST client; tests pass their own mappings or organisation to shape the read's
  // filters.
  void poll(std::vector<cloud::PrinterCloudMapping> mappings = {{kMapped, "Desk label"}}, std::string org = kOrg) {
    runtime_.block_on(poll_print_jobs(state_, cloud::new_rest_client(cloud_.base_url(), cloud_.anon_key(), org),
                                      std::move(mappings), context_));
  }
  // Only the GETs count: claims and write-backs change rows and use other methods, so they don't
  // disturb the number of reads.
  json reads() const { return cloud_.log({{"kind", "http"}, {"method", "GET"}, {"path", "/rest/v1/print_jobs"}}); }

  // Keeps a proxy set in the environment from coming between the client and the fake cloud. Both
  // spellings are set because HTTP libraries differ in which one they look at. They are declared
  // first, so they hold for as long as the members below live.
  ts::ScopedEnv no_proxy_{"no_proxy", "*"};
  ts::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  ts::FakeCloud cloud_;
  devices::PrinterContext context_;
  std::shared_ptr<hub::HubState> state_;
  // Declared last and so destroyed first, while the cloud, the context and the hub state that its
  // work uses still exist.
  runtime::TaskRuntime runtime_{1, "cloud-jobs"};
};

TEST_F(CloudPrintJobs, QueuedJobsPrintInOrderAndEndDone) {
  ts::FakeTcpPrinter printer;
  use_printer(printer.address());
  // This row gets no created_at below, so queue() gives it its index, 1: 08:00:01Z, which is
  // earlier than the second job's 08:00:09Z.
  const std::string first = "11111111-1111-4111-8111-111111111111";
  const std::string second = "22222222-2222-4222-8222-222222222222";
  const std::string busy = "33333333-3333-4333-8333-333333333333";
  const std::string other = "44444444-4444-4444-8444-444444444444";
  // The newer job is stored first: the read's order decides.
  queue({{{"id", second}, {"zpl_content", "^XA^FDtwo^FS^XZ"}, {"created_at", "2026-03-01T08:00:09Z"}},
         {{"id", first}, {"zpl_content", "^XA^FDone^FS^XZ"}},
         {{"id", busy}, {"zpl_content", "^XA^FDbusy^FS^XZ"}, {"status", "printing"}},
         {{"id", other}, {"zpl_content", "^XA^FDother^FS^XZ"}, {"device_id", kUnmapped}}});
  ts::LogCapture log;
  poll();
  EXPECT_EQ(printer.received_when_closed(1), "^XA^FDone^FS^XZ");
  EXPECT_EQ(printer.received_when_closed(2), "^XA^FDtwo^FS^XZ");
  // Each printed job has a connection of its own, so a total of two shows that neither the busy
  // row nor the unmapped one reached the printer.
  EXPECT_EQ(printer.connections(), 2);
  EXPECT_EQ(row(first)["status"], "done");
  EXPECT_EQ(row(second)["status"], "done");
  EXPECT_FALSE(row(first)["updated_at"].is_null());
  EXPECT_EQ(row(busy)["status"], "printing");
  EXPECT_EQ(row(other)["status"], "queued");
  const std::vector<std::string> info = log.messages("INFO");
  const std::vector<std::string> expected = {"领取任务 " + first + " 成功", "任务 " + first + " 打印完成",
                                             "领取任务 " + second + " 成功", "任务 " + second + " 打印完成"};
  // Other INFO lines may come in between, so only those about jobs are kept. Comparing the whole
  // list also fixes the interleaving: the first job is reported printed before the second is
  // claimed.
  std::vector<std::string> job_lines;
  for (const std::string& line : info) {
    if (line.find("任务 ") != std::string::npos) job_lines.push_back(line);
  }
  EXPECT_EQ(job_lines, expected);
}

TEST_F(CloudPrintJobs, ARefusingPrinterFailsTheJobWithItsCode) {
  ts::RefusingPort refusing;
  use_printer("127.0.0.1:" + std::to_string(refusing.port()));
  const std::string id = "55555555-5555-4555-8555-555555555555";
  queue({{{"id", id}, {"zpl_content", "^XA^XZ"}}});
  ts::LogCapture log;
  poll();
  const json failed = row(id);
  EXPECT_EQ(failed["status"], "failed");
  // Stops here if the code isn't a string, since get<std::string>() would throw. The code's value
  // is left open; what counts is that the row and the log line carry the same one.
  ASSERT_TRUE(failed["error_code"].is_string());
  EXPECT_FALSE(failed["error_code"].get<std::string>().empty());
  EXPECT_TRUE(log.contains("任务 " + id + " 打印失败: " + failed["error_code"].get<std::string>()));
}

TEST_F(CloudPrintJobs, ReadsFallBackWithoutPaperAndEncodeTheirValues) {
  ts::FakeTcpPrinter printer;
  use_printer(printer.address());
  // A mapping list of none sends nothing.
  poll({});
  EXPECT_TRUE(reads().empty());

  // Refuses one read only, with the error for a missing column, so the second read of the same
  // poll gets the table's real answer.
  cloud_.add_fault({{"method", "GET"},
                    {"path", "/rest/v1/print_jobs"},
                    {"times", 1},
                    {"status", 400},
                    {"json", {{"message", "column print_jobs.paper_w_in does not exist"}}}});
  const std::string id = "66666666-6666-4666-8666-666666666666";
  queue({{{"id", id}, {"zpl_content", "^XA^XZ"}}});
  poll();
  const json sent = reads();
  // Both belong to the one poll above, as the poll without mappings sent none: first with the
  // paper columns, then without them.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0]["query"].get<std::string>(), ::testing::EndsWith(",copies,paper_w_in,paper_h_in"));
  EXPECT_THAT(sent[1]["query"].get<std::string>(), ::testing::EndsWith(",copies"));
  EXPECT_EQ(row(id)["status"], "done");

  // An organisation id and a device id carrying filter text stay single encoded values.
  cloud_.clear_log();
  // Unescaped, the quotes in this device id would end the value and start a second one, and the
  // organisation's "&status=" would add a filter. Expected instead: each inner quote becomes \"
  // and then %5C%22, the comma %2C, the ampersand %26 and the equals sign %3D.
  poll({{"x\",\"y", "Desk label"}}, std::string(kOrg) + "&status=eq.done");
  ASSERT_FALSE(reads().empty());
  const std::string query = reads()[0]["query"].get<std::string>();
  EXPECT_THAT(query, ::testing::StartsWith("organization_id=eq." + std::string(kOrg) +
                                           "%26status%3Deq.done&status=eq.queued&"));
  EXPECT_THAT(query, ::testing::HasSubstr("device_id=in.(%22x%5C%22%2C%5C%22y%22)"));
}

// A poll's reply is read as it comes, its rows within their bounds: a hostile cloud's huge
// `[{},{},…]` (parsed whole, some 800 MiB for 24 MiB of it), or one job row just inside the row
// bound that holds such a list, costs the poll at most 256 MiB at its peak and keeps at most 64 MiB;
// the next poll prints the job that waited, and a job whose label is over 3 MiB is read, claimed,
// printed whole and written back.
TEST_F(CloudPrintJobs, AHugeReplyCostsThePollLittleAndTheNextPollPrints) {
  ts::FakeTcpPrinter printer;
  use_printer(printer.address());
  std::string nested =
      std::string(R"([{"id":"j-nested","device_id":")") + kMapped + R"(","zpl_content":"^XA^XZ","pad":[)";
  while (nested.size() + 64 < cloud::kMaxPrintJobRowBytes) nested += "{},";
  nested += "{}]}]";
  const struct {
    const char* name;
    json reply;
  } cases[] = {
      {"many empty rows", {{"empty_object_list_bytes", 24 * 1024 * 1024}}},
      {"one row of nested objects", {{"text", nested}, {"headers", {{"Content-Type", "application/json"}}}}},
  };
  // Serves twice: as the digit that makes each round's id unique, and, once incremented, as the
  // number of the printer connection to read. Only the second poll of a round may print, or the
  // numbers drift apart.
  int printed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.reply;
    // With a single use, the fault answers this round's first poll and leaves the second to the
    // real table.
    fault.update({{"method", "GET"}, {"path", "/rest/v1/print_jobs"}, {"times", 1}});
    cloud_.add_fault(fault);
    const std::string id = fmt::format("8888888{}-8888-4888-8888-888888888888", printed);
    const std::string label = "^XA^FD" + id + "^FS^XZ";
    queue({{{"id", id}, {"zpl_content", label}}});
    // Made after the reply and the row are built, so their memory belongs to the level before and
    // only the poll's own cost is measured.
    const ts::RssMeter meter("self");
    poll();
    const ts::RssCost cost = meter.cost();
    EXPECT_LE(cost.peak_over_kib, 256u * 1024) << "peak over the level before";
    EXPECT_LE(cost.kept_kib, 64u * 1024) << "kept after the poll";
    EXPECT_EQ(row(id)["status"], "queued");
    std::printf("%s: peak +%zu KiB, kept +%zu KiB\n", c.name, cost.peak_over_kib, cost.kept_kib);

    poll();
    EXPECT_EQ(printer.received_when_closed(++printed), label);
    EXPECT_EQ(row(id)["status"], "done");
  }

  const std::string id = "99999999-9999-4999-8999-999999999999";
  // 3.5 MiB of data, which puts the label well past the 3 MiB mark.
  const std::string label = "^XA^FO0,0^GFA," + std::string(3 * 1024 * 1024 + 512 * 1024, 'F') + "^FS^XZ";
  queue({{{"id", id}, {"zpl_content", label}}});
  ts::LogCapture log;
  poll();
  EXPECT_EQ(printer.received_when_closed(++printed), label);
  EXPECT_EQ(row(id)["status"], "done");
  // Its claim and its write-back were read as answered, whatever the row holds.
  EXPECT_TRUE(log.contains("领取任务 " + id + " 成功"));
  EXPECT_TRUE(log.contains("任务 " + id + " 打印完成"));
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{});
}

TEST_F(CloudPrintJobs, ADocumentJobGoesToTheSpoolerUnderItsCleanedName) {
  ts::PrivateCupsd cupsd;
  ASSERT_EQ(cupsd.error(), "");
  ASSERT_TRUE(cupsd.add_raw_queue("Office").has_value());
  config::HubConfig config;
  // Keeps the name "Desk label", so poll()'s default mapping leads to this spooler queue as well.
  config.printers = {ts::printer_entry("cups:Office", "Desk label", "document")};
  state_ = ws::create_hub_state(std::move(config));
  // The tests with a TCP printer leave the context at its defaults; a document job goes through
  // the spooler and needs this transport.
  context_ = devices::PrinterContext{.spooler = devices::spooler_printing_transport()};
  const std::string id = "77777777-7777-4777-8777-777777777777";
  queue({{{"id", id},
          {"job_kind", "document"},
          {"document_name", "发货单\n#7\x1b[0m"},
          {"document_content", base64_encode(devices::build_test_page_pdf("Office", "Cloud"))}}});
  poll();
  EXPECT_EQ(row(id)["status"], "done") << row(id).dump();
  auto jobs = cupsd.jobs();
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 1u);
  // The newline and the escape byte have each become a space, while "[0m" stays as text, by the
  // same rule as in JobTitles.
  EXPECT_EQ(jobs->front().name, "发货单 #7 [0m");
}

}  // namespace
}  // namespace corvane::edge
