// Who the diagnostics traffic speaks as: the roster's binding or the legacy section, the stop
// latch, the once-only warning and the request headers; and the shared web base and client.
#include "core/diag/diag_identity.hpp"

#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/diag/diag_access.hpp"
#include "core/env/brand.hpp"
#include "core/hub/live_report_state.hpp"
#include "core/ws/bindings_store.hpp"
#include "core/ws/hub_parts.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/test_support.hpp"

namespace corvane::diag {
namespace {

using namespace std::chrono_literals;

// Checks where diagnostics requests go and under whose identity, from configuration and roster to
// the finished headers. In the DiagIdentity fixture resolve() builds a new hub from a
// configuration and roster entries and asks for the upload context; again() asks the same hub once
// more, so what one call leaves behind shows in the next. base_config() alone gives no context: a
// test adds a roster entry or calls legacy(). The DiagAccess tests need no hub and cover the
// choice of web base and the shared client.
constexpr const char* kHubId = "0b6f1c2e-5a1d-4c1e-9f00-1234567890ab";
constexpr const char* kAnon = "anon-key";

// The result is dereferenced unchecked, so pass only a brand that env::brand_web_domain knows.
std::string domain(std::string_view brand) { return std::string(*env::brand_web_domain(brand)); }

ws::BindingEntry active(std::string org, std::string row, std::string api_base, std::string brand = {}) {
  ws::BindingEntry e;
  e.local_key = row;
  e.hub_row_id = row;
  e.org_id = std::move(org);
  e.device_token_hash = "proof";
  e.api_base = std::move(api_base);
  e.brand = std::move(brand);
  e.state = ws::BindingState::kActive;
  return e;
}

config::HubConfig base_config() {
  config::HubConfig c;
  c.hub.hub_id = kHubId;
  c.hub.token_hash = "salted-hash";
  c.cloud.supabase_url = "https://backend.example";
  c.cloud.supabase_anon_key = kAnon;
  c.cloud.api_base = "https://wms." + domain("quillory") + "/";
  return c;
}

// Switches the section on as well, so a test that wants it off has to clear enabled after this
// call.
void legacy(config::HubConfig& c, std::optional<std::string> row) {
  c.cloud.enabled = true;
  c.cloud.organization_id = "org-legacy";
  c.cloud.hub_row_id = std::move(row);
}

class DiagIdentity : public ::testing::Test {
 protected:
  std::optional<DiagUploadContext> resolve(config::HubConfig config, std::vector<ws::BindingEntry> entries = {}) {
    hub_ = ws::create_hub_state(std::move(config), hub::HubStateOptions{.clock = clock_});
    // The write guard is a temporary and is gone at the end of this statement, before again()
    // reads the roster. A named variable would hold it across that call.
    hub_->roster().file().write_blocking()->entries = std::move(entries);
    return again();
  }
  std::optional<DiagUploadContext> again() { return testing::run_coro(prepare_diag_upload_context(hub_)); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      // Leaves out unrelated hub logging, which would upset the exact comparisons. A diagnostic
      // message reworded to match neither test would silently vanish from them too.
      if (line.message.starts_with("diag ") || line.message.find("诊断") != std::string::npos) {
        out.push_back(line.level + " " + line.message);
      }
    }
    return out;
  }
  bool disabled() const {
    return hub_->live_report.get()->with([](const live::LiveReportData& d) { return d.diag_reporting_disabled; });
  }

  // Member order matters: dir_ exists before the variables that take its path, and hub_, declared
  // last, is destroyed first, while the folder and the environment still stand.
  testing::TempDir dir_;
  testing::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  testing::LogCapture log_;
  std::shared_ptr<hub::HubState> hub_;
};

TEST_F(DiagIdentity, TheRosterOrTheLegacySection) {
  const std::string q = domain("quillory");
  const std::string t = domain("tavrin");
  struct Case {
    const char* name;
    std::function<void(config::HubConfig&)> configure;
    std::vector<ws::BindingEntry> entries;
    std::optional<DiagUploadContext> context;
  };
  // A roster base has its wms host turned into app and keeps its path; a legacy base stays on wms
  // and loses only the final slash. In the first case the binding's brand tavrin is matched
  // against its own domain, while the context carries the hub's quillory. In the second the domain
  // is tavrin's but the binding says ombrak, so the configured quillory base is used.
  const Case cases[] = {
      {"the roster: the trimmed organisation's active binding gives base and brand",
       [](config::HubConfig&) {},
       {active(" org-1 ", "r1", "https://wms." + t + "/api", "tavrin")},
       DiagUploadContext{"https://app." + t + "/api", kAnon, "org-1", kHubId, "quillory", "r1"}},
      {"the roster: a binding of another brand's domain falls back to the configured base",
       [](config::HubConfig&) {},
       {active("org-1", "r1", "https://wms." + t + "/api", "ombrak")},
       DiagUploadContext{"https://app." + q, kAnon, "org-1", kHubId, "quillory", "r1"}},
      {"no roster pick: the legacy section, its base as normalised",
       [](config::HubConfig& c) { legacy(c, "row-9"); },
       {},
       DiagUploadContext{"https://wms." + q, kAnon, "org-legacy", kHubId, "quillory", "row-9"}},
      {"legacy without a row id",
       [](config::HubConfig& c) { legacy(c, std::nullopt); },
       {},
       DiagUploadContext{"https://wms." + q, kAnon, "org-legacy", kHubId, "quillory", std::nullopt}},
      {"legacy with a base the normaliser refuses",
       [](config::HubConfig& c) {
         legacy(c, "row-9");
         c.cloud.api_base = "https://evil.example";
       },
       {},
       std::nullopt},
      {"legacy switched off",
       [](config::HubConfig& c) {
         legacy(c, "row-9");
         c.cloud.enabled = false;
       },
       {},
       std::nullopt},
      {"legacy without an anon key",
       [](config::HubConfig& c) {
         legacy(c, "row-9");
         c.cloud.supabase_anon_key.clear();
       },
       {},
       std::nullopt},
      {"the brand configured",
       [](config::HubConfig& c) {
         legacy(c, "row-9");
         c.hub.brand = "tavrin";
       },
       {},
       DiagUploadContext{"https://wms." + q, kAnon, "org-legacy", kHubId, "tavrin", "row-9"}},
      {"the brand empty stays empty",
       [](config::HubConfig& c) {
         legacy(c, "row-9");
         c.hub.brand = "";
       },
       {},
       DiagUploadContext{"https://wms." + q, kAnon, "org-legacy", kHubId, "", "row-9"}},
  };
  for (const Case& c : cases) {
    config::HubConfig config = base_config();
    c.configure(config);
    EXPECT_EQ(resolve(std::move(config), c.entries), c.context) << c.name;
  }
}

TEST_F(DiagIdentity, TheHeaders) {
  DiagUploadContext context{"https://x", kAnon, "org", kHubId, "quillory", std::nullopt};
  using Headers = net::HttpHeaders;
  // Without a row id the hub id identifies the sender. x-hub-id comes last, which is why the
  // checks below look at back().
  EXPECT_EQ(
      diag_request_headers(context),
      (Headers{{"Authorization", "Bearer anon-key"}, {"Content-Type", "application/json"}, {"x-hub-id", kHubId}}));
  context.hub_row_id = "";
  EXPECT_EQ(diag_request_headers(context)->back(), (std::pair<std::string, std::string>{"x-hub-id", kHubId}));
  context.hub_row_id = "row-1";
  EXPECT_EQ(diag_request_headers(context)->back(), (std::pair<std::string, std::string>{"x-hub-id", "row-1"}));
  // A line feed cannot go into a header value, so x-hub-id is left out, and the hub id does not
  // step in. A bad bearer, such as the one with byte 7F below, fails the whole call instead.
  context.hub_row_id = "row\n1";
  EXPECT_EQ(diag_request_headers(context),
            (Headers{{"Authorization", "Bearer anon-key"}, {"Content-Type", "application/json"}}));
  context.bearer = "key\x7f";
  ASSERT_FALSE(diag_request_headers(context));
  EXPECT_EQ(diag_request_headers(context).error().text, "通道凭证头非法");
}

TEST_F(DiagIdentity, ALegacyRowIdWithALineFeedSendsNoHubIdHeader) {
  config::HubConfig config = base_config();
  legacy(config, "row\n9");
  // Resolving does not refuse such a row id: the context comes back, and the header step drops the
  // value.
  const auto context = resolve(std::move(config));
  ASSERT_TRUE(context);
  const auto headers = diag_request_headers(*context);
  ASSERT_TRUE(headers);
  for (const auto& [name, value] : *headers) EXPECT_NE(name, "x-hub-id");
}

TEST_F(DiagIdentity, MissesWarnOncePerRun) {
  const std::string warning =
      "WARN diag 上报身份解析无结果：名册与 legacy 单槽均无可用坐标，诊断事件暂存本地队列待身份恢复后补发（后续同类不再重复 warn，解析恢复后复位）";
  EXPECT_FALSE(resolve(base_config()));
  EXPECT_FALSE(again());
  EXPECT_FALSE(again());
  EXPECT_EQ(lines(), (std::vector<std::string>{warning}));
  // Edits the live hub, so the next call finds the legacy section. That success re-arms the
  // warning: of the four misses in this test, the first and the last are logged.
  legacy(*hub_->config.write_blocking(), "row-9");
  EXPECT_TRUE(again());
  hub_->config.write_blocking()->cloud.enabled = false;
  EXPECT_FALSE(again());
  EXPECT_EQ(lines(), (std::vector<std::string>{warning, warning}));
}

TEST_F(DiagIdentity, TheStopLatchHoldsForHalfAnHour) {
  config::HubConfig config = base_config();
  legacy(config, "row-9");
  ASSERT_TRUE(resolve(std::move(config)));
  latch_diag_reporting_off(*hub_);
  EXPECT_TRUE(disabled());
  // At 1799.999 s the latch still holds; one more millisecond, 1800 s exactly, ends it. A refusal
  // under the latch logs nothing, unlike a failed identity lookup.
  clock_->advance(1799s + 999ms);
  EXPECT_TRUE(diag_stop_latch_active(*hub_));
  EXPECT_FALSE(again());
  EXPECT_TRUE(lines().empty());
  clock_->advance(1ms);
  EXPECT_FALSE(diag_stop_latch_active(*hub_));
  EXPECT_TRUE(again());
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO 诊断上报停发闩到期，解闩复查服务端开关"}));
  EXPECT_FALSE(disabled());
  EXPECT_EQ(diag_part(*hub_)->latched_at(), std::nullopt);
}

TEST(DiagAccess, PickHubWebBase) {
  const std::string q = domain("quillory");
  const std::string t = domain("tavrin");
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt first, second, brand;
    std::optional<std::string> base;
  };
  const std::string tavrin_api = "https://wms." + t + "/api";
  const std::string quillory_api = " https://wms." + q + "/ ";
  const std::string ombrak_api = "https://wms." + domain("ombrak") + "/api";
  // A candidate on another brand's domain is passed over, not corrected, and if neither fits there
  // is no base. Without a brand, the second wins once evil.example is refused, its blanks and
  // slash trimmed. Loopback keeps scheme, port and path even though a brand is given.
  const Case cases[] = {
      {"first blank, second valid and of the brand", Opt("  "), Opt(tavrin_api), Opt("tavrin"),
       "https://app." + t + "/api"},
      {"first of another brand's domain, second matching", Opt(ombrak_api), Opt("https://" + t), Opt("tavrin"),
       "https://app." + t},
      {"first of another brand, second too", Opt("https://" + domain("ombrak")), Opt("https://evil.example"),
       Opt("tavrin"), std::nullopt},
      {"no brand: the first that gives a base", Opt("https://evil.example"), Opt(quillory_api), std::nullopt,
       "https://app." + q},
      {"loopback stays", Opt("http://127.0.0.1:8080/x/"), std::nullopt, Opt("tavrin"), "http://127.0.0.1:8080/x"},
      {"both absent", std::nullopt, std::nullopt, Opt("tavrin"), std::nullopt},
  };
  // The views point into the strings of the case, which outlive the call. An absent text must stay
  // nullopt and not become an empty view.
  const auto view = [](const Opt& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_hub_web_base(view(c.first), view(c.second), view(c.brand)), c.base) << c.name;
  }
}

TEST(DiagAccess, TheClientIsOnePerProcess) {
  // Each thread waits for the other, so the two calls overlap as closely as possible. Each writes
  // its own slot, and the slots are read after the joins, so no lock is needed.
  std::latch start(2);
  std::shared_ptr<const DiagHttpClient> seen[2];
  std::thread a([&] {
    start.arrive_and_wait();
    seen[0] = diag_http_client();
  });
  std::thread b([&] {
    start.arrive_and_wait();
    seen[1] = diag_http_client();
  });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], diag_http_client());
  // The call passes no limits, so the 10 s and the 1 MiB come from the client.
  const net::HttpRequest request = seen[0]->request("GET", "https://x", {});
  EXPECT_EQ(request.total_timeout, 10s);
  EXPECT_EQ(request.max_body_bytes, 1024u * 1024u);
}

}  // namespace
}  // namespace corvane::diag
