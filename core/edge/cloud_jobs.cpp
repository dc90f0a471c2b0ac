/*
 * Carries print jobs from the cloud table to the configured printers and reports the outcome back.
 * poll_print_jobs reads the queued rows and hands them one after another to execute_print_job,
 * which finds the printer, claims the row, prints it as a document or as ZPL and writes the final
 * status. The row's status is the only coordination: claim and write-back are updates conditional
 * on the status they expect, so that order must be kept. count_unfit_cloud_jobs reads the same
 * queue without claiming anything, and the key readers work on plain log text.
 */
#include "core/edge/cloud_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/instant.hpp"
#include "core/base/text.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/cloud_part.hpp"
#include "core/devices/printer/printer.hpp"
#include "core/hub/hub_state.hpp"
#include "core/logging/logging.hpp"
#include "core/net/url.hpp"
#include "core/platform/private_temp_dir.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace corvane::edge {

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

const logging::Logger kLog{"corvane_core::cloud_jobs"};

constexpr std::string_view kColumns = "id,device_id,job_kind,zpl_content,document_content,document_name,copies";
// Kept apart from kColumns so that the poll can repeat its read without them; the leading comma
// lets the text be appended to the end of the select list.
constexpr std::string_view kPaperColumns = ",paper_w_in,paper_h_in";
// A claim or a write-back only asks whether a row came back: its representation leaves out the
// document, which would take it far past what a write's reply may hold.
constexpr const char* kWrittenColumns = "&select=id";
// Cloud rows are outside input: a document above this size is not decoded.
constexpr std::size_t kMaxDocumentText = 64 * 1024 * 1024;
// A poll's rows are read as they come: a job's row may carry a document, up to kMaxPrintJobRowBytes,
// and the jobs kept at once hold at most four such rows once parsed; the rest are read at the next
// poll, once these are no longer queued.
constexpr cloud::RowListLimits kJobRowLimits{cloud::kMaxCloudRows, cloud::kMaxPrintJobRowBytes,
                                             4 * cloud::kMaxPrintJobRowBytes};

// Finds the first marker, limits the text to what lies before the next marker, then cuts it at the
// first white space or stop. With marker "job_id=" and the comma stops, "job_id=a1，ok" gives "a1",
// and "job_id=a1job_id=b2" also gives "a1".
std::optional<std::string> cut_key(std::string_view line, std::string_view marker, std::string_view stops) {
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  std::size_t end = rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      end = i;
      break;
    }
    bool stop = false;
    // With empty `stops` this loop does not run and white space alone ends the key. Near the end
    // of the text `substr` returns fewer bytes, which then simply do not match a three-byte stop.
    for (std::size_t s = 0; s < stops.size();) {
      // Each stop is one UTF-8 sequence: "," or "，".
      const std::size_t len = static_cast<unsigned char>(stops[s]) < 0x80 ? 1 : 3;
      if (rest.substr(i, len) == stops.substr(s, len)) {
        stop = true;
        break;
      }
      s += len;
    }
    if (stop) {
      end = i;
      break;
    }
  }
  // A marker directly followed by a blank or a stop, as in "job_id= 12", names no key; the text
  // after the blank is not searched.
  if (end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

// A JSON null or a value of another type reads as absent, so callers need one fallback for both
// cases.
std::optional<std::string> text_member(const json& row, std::string_view name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Limits the count to 1 to 99: 0 and -3 give 1, 250 gives 99. A missing value, 2.5 or the string
// "2" gives 1.
std::uint32_t copies_of(const json& row) {
  const auto it = row.find("copies");
  if (it == row.end() || !it->is_number_integer()) return 1;
  const auto value = it->get<std::int64_t>();
  return value < 1 ? 1u : static_cast<std::uint32_t>(std::min<std::int64_t>(value, 99));
}

// A size needs both sides as finite numbers above zero; one usable side alone gives none. Rows
// read without the paper columns end here as none too.
std::optional<config::PaperSize> paper_of(const json& row) {
  const auto w = row.find("paper_w_in");
  const auto h = row.find("paper_h_in");
  if (w == row.end() || h == row.end() || !w->is_number() || !h->is_number()) return std::nullopt;
  const double width = w->get<double>();
  const double height = h->get<double>();
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return std::nullopt;
  config::PaperSize paper;
  paper.w_in = static_cast<float>(width);
  paper.h_in = static_cast<float>(height);
  return paper;
}

// The filter on "printing" leaves a row alone whose status has changed since the claim; an update
// that matches no row is not treated as an error. A failed request is logged and not repeated, and
// a row left in "printing" is not picked up by later polls, which ask for "queued".
asio::awaitable<void> write_back(const cloud::RestClient& rest, const std::string& id, json body, WallTime now) {
  body["updated_at"] = format_rfc3339(now, TimeForm::kOffset);
  const auto written = co_await cloud::postgrest_request(
      rest, "PATCH", "print_jobs", "?id=eq." + net::percent_encode(id) + "&status=eq.printing" + kWrittenColumns,
      std::move(body));
  if (!written) kLog.warn("云打印任务 {} 回写失败: {}", id, written.error().text);
}

// Prints a document job: the PDF (Base64 in the row) goes to a private file for the spooler.
asio::awaitable<devices::PrintResult> print_document_job(const config::PrinterEntry& printer, const json& row,
                                                         std::uint32_t copies, devices::PrinterContext context) {
  const std::string text = text_member(row, "document_content").value_or("");
  // The limit applies to the Base64 text, before decoding allocates anything; 64 MiB of text
  // decode to at most 48 MiB.
  if (text.empty() || text.size() > kMaxDocumentText) {
    co_return std::unexpected(devices::PrintError::doc_invalid_pdf("云端任务没有可用的文档内容"));
  }
  auto pdf = base64_decode(text);
  if (!pdf) co_return std::unexpected(devices::PrintError::doc_invalid_pdf("云端任务的文档内容不是有效的 Base64"));
  // Capturing by reference works because this coroutine stays suspended, with `pdf` in its frame,
  // until the blocking call is done.
  auto written = co_await runtime::run_blocking([&]() -> Result<std::filesystem::path> {
    auto path = platform::create_unique_private_temp_file("cloud-job-", ".pdf");
    if (!path) return path;
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(pdf->data(), static_cast<std::streamsize>(pdf->size()));
    // Closed before the stream is tested, since buffered bytes may reach the disk only now and a
    // full disk would show up here.
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      return fail("写入云打印文档失败");
    }
    return path;
  });
  if (!written) co_return std::unexpected(devices::PrintError::io(written.error().text));
  devices::DocPrintOptions options;
  options.copies = copies;
  options.title = safe_job_title(text_member(row, "document_name").value_or(""));
  auto printed = co_await devices::print_document(printer, written->string(), options, std::move(context));
  // Runs after success and failure alike, so the document does not stay on disk. A failed removal
  // is ignored and does not change the print result.
  co_await runtime::run_blocking([path = *written] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
  co_return printed;
}

}  // namespace

cloud::RestClient job_rest_client(const std::string& url, const std::string& anon_key, const std::string& org_id,
                                  const CloudJobTiming& timing) {
  return cloud::new_rest_client(
      url, anon_key, org_id,
      cloud::RestClientOptions{.total_timeout = timing.rest_timeout, .max_reply_bytes = timing.max_reply_bytes});
}

// A blank is not written when it is met but remembered, and written only before the next visible
// character. This drops leading and trailing blanks and joins runs: "  A\t\nB " becomes "A B".
std::string safe_job_title(std::string_view name) {
  constexpr std::size_t kMaxChars = 100;
  const std::string valid = text::to_valid_utf8(name);
  std::string title;
  std::size_t chars = 0;
  bool blank = false;
  for (std::size_t at = 0; at < valid.size() && chars < kMaxChars;) {
    const text::Utf8Step step = text::decode_utf8(valid, at);
    const char32_t cp = step.cp;
    // Covers the control characters below U+0020 and those from U+007F to U+009F.
    const bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
    if (control || text::is_white_space(cp)) {
      blank = !title.empty();
    } else {
      // With 98 characters written, the blank and its character just fit; with 99 they would make
      // 101, so the title ends there.
      if (blank) {
        // No trailing blank: a blank needs a character after it.
        if (chars + 2 > kMaxChars) break;
        title += ' ';
        ++chars;
        blank = false;
      }
      // Copies the whole UTF-8 sequence but counts it as one, so the limit is in code points and a
      // title may be longer than 100 bytes.
      title.append(valid, at, step.len);
      ++chars;
    }
    at += step.len;
  }
  return title;
}

std::optional<std::string> print_job_key(std::string_view line) { return cut_key(line, "job_id=", ",，"); }

// No stops are given, so a comma directly after the id would become part of the key. The claim
// message below has this shape: "领取任务 42 成功" gives "cloud:42". Rewording such messages changes
// what is found here.
std::optional<std::string> claimed_task_key(std::string_view line) {
  auto key = cut_key(line, "任务 ", "");
  if (!key) return std::nullopt;
  return "cloud:" + *key;
}

asio::awaitable<void> poll_print_jobs(std::shared_ptr<hub::HubState> state, cloud::RestClient rest,
                                      std::vector<cloud::PrinterCloudMapping> mappings,
                                      devices::PrinterContext printer) {
  if (mappings.empty()) co_return;
  std::string ids;
  for (const auto& mapping : mappings) {
    if (!ids.empty()) ids += ',';
    ids += cloud::postgrest_quoted_item(mapping.cloud_device_id);
  }
  const std::string head =
      fmt::format("?organization_id=eq.{}&status=eq.queued&device_id=in.({})&order=created_at.asc&select={}",
                  net::percent_encode(rest.org_id), ids, kColumns);
  // Any failure of the first read leads to the second, so a table without the paper columns can
  // still be served; those jobs then print without a paper size. Only a failure of both is logged
  // here.
  auto rows = co_await cloud::postgrest_rows(rest, "print_jobs", head + std::string(kPaperColumns), kJobRowLimits);
  if (!rows) rows = co_await cloud::postgrest_rows(rest, "print_jobs", head, kJobRowLimits);
  if (!rows) {
    kLog.warn("拉取云打印任务失败: {}", rows.error().text);
    co_return;
  }
  if (!rows->is_array()) co_return;
  for (json& row : *rows) {
    if (!row.is_object()) continue;
    // Awaited one at a time, so the jobs run in the order of the reply, and a job that fails does
    // not stop the ones after it.
    co_await execute_print_job(state, rest, mappings, std::move(row), printer);
  }
}

// Everything that can rule this hub out is checked before the claim: a row with an unknown device
// or printer stays "queued" and can still be taken elsewhere.
asio::awaitable<void> execute_print_job(std::shared_ptr<hub::HubState> state, cloud::RestClient rest,
                                        std::vector<cloud::PrinterCloudMapping> mappings, json row,
                                        devices::PrinterContext printer) {
  if (!row.is_object()) co_return;
  const auto id = text_member(row, "id");
  const auto device = text_member(row, "device_id");
  if (!id || id->empty() || !device) co_return;
  const auto mapping = std::find_if(mappings.begin(), mappings.end(),
                                    [&](const cloud::PrinterCloudMapping& m) { return m.cloud_device_id == *device; });
  if (mapping == mappings.end()) co_return;
  std::optional<config::PrinterEntry> entry;
  {
    // The printer entry is copied inside this scope so that the read guard is released before the
    // network calls and the printing, which may take long.
    auto config = co_await state->config.read();
    for (const config::PrinterEntry& p : config->printers) {
      if (p.name == mapping->printer_name) {
        entry = p;
        break;
      }
    }
  }
  if (!entry) co_return;

  // Claimed only when the conditional update hands the row back.
  const auto claimed = co_await cloud::postgrest_request(
      rest, "PATCH", "print_jobs", "?id=eq." + net::percent_encode(*id) + "&status=eq.queued" + kWrittenColumns,
      json{{"status", "printing"}});
  // Without a confirmed claim nothing is printed, even though the update may have reached the
  // backend before the request failed.
  if (!claimed) {
    kLog.warn("领取任务 {} 失败: {}", *id, claimed.error().text);
    co_return;
  }
  // An empty reply means the row was no longer "queued", for example because another hub claimed
  // it first; that is a normal outcome and is not logged.
  if (!claimed->is_array() || claimed->empty()) co_return;
  kLog.info("领取任务 {} 成功", *id);

  const std::uint32_t copies = copies_of(row);
  devices::PrintResult printed;
  // A missing kind counts as "label", and any kind other than "document" takes the ZPL path as
  // well.
  if (text_member(row, "job_kind").value_or("label") == "document") {
    printed = co_await print_document_job(*entry, row, copies, printer);
  } else {
    printed = co_await devices::print_zpl(*entry, text_member(row, "zpl_content").value_or(""), copies, paper_of(row),
                                          printer);
  }
  if (printed) {
    // The clock is read after printing, so `updated_at` tells when the job ended, not when it was
    // claimed. The null clears an error code already in the row.
    co_await write_back(rest, *id, json{{"status", "done"}, {"error_code", nullptr}}, state->clock().wall_now());
    kLog.info("任务 {} 打印完成", *id);
  } else {
    co_await write_back(rest, *id, json{{"status", "failed"}, {"error_code", std::string(printed.error().code())}},
                        state->clock().wall_now());
    kLog.warn("任务 {} 打印失败: {}", *id, printed.error().code());
  }
}

// None means the number could not be found out, while 0 means that no queued job is too large;
// callers must keep the two apart.
asio::awaitable<std::optional<std::size_t>> count_unfit_cloud_jobs(std::shared_ptr<hub::HubState> state,
                                                                   std::string printer_name, float w_in, float h_in,
                                                                   CloudJobTiming timing) {
  const auto context = co_await cloud::cloud_context_from_config(state);
  if (!context) co_return std::nullopt;
  const cloud::FallbackPrintMapping fallback = co_await cloud::resolve_fallback_print_mapping(*context);
  std::string ids;
  for (const cloud::PrinterCloudMapping& mapping : fallback.mappings) {
    // Several cloud devices may map to the same printer; their ids are collected into one query.
    if (mapping.printer_name != printer_name) continue;
    if (!ids.empty()) ids += ',';
    ids += cloud::postgrest_quoted_item(mapping.cloud_device_id);
  }
  if (ids.empty()) co_return std::nullopt;
  const cloud::RestClient rest = job_rest_client(context->url, context->anon_key, context->org_id, timing);
  const auto rows = co_await cloud::postgrest_rows(
      rest, "print_jobs",
      fmt::format("?organization_id=eq.{}&status=eq.queued&device_id=in.({})&select=id,paper_w_in,paper_h_in",
                  net::percent_encode(context->org_id), ids));
  if (!rows) {
    kLog.warn("换纸影响：读取云端待打任务失败: {}", rows.error().text);
    co_return std::nullopt;
  }
  if (!rows->is_array()) co_return std::nullopt;
  // The sizes arrive as float: 4.1 becomes about 4.0999999 as a double, and a job of exactly 4.1
  // in would count as too wide without this slack.
  constexpr double kSlack = 0.001;
  const auto exceeds = [](const json& row, std::string_view name, double size) {
    const auto it = row.find(name);
    // A job with a missing or null side is not counted for that side.
    return it != row.end() && it->is_number() && it->get<double>() > size + kSlack;
  };
  std::size_t unfit = 0;
  for (const json& row : *rows) {
    // Width is compared with width and height with height, without turning the page: a 6 × 4 job
    // on 4 × 6 paper counts as unfit. A job too large both ways counts once.
    if (row.is_object() && (exceeds(row, "paper_w_in", w_in) || exceeds(row, "paper_h_in", h_in))) ++unfit;
  }
  co_return unfit;
}

}  // namespace corvane::edge
