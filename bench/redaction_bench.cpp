// Row 10: redact_log_text over 16 MiB of generated log lines (a few secrets per 100 lines), beside a
// floor that splits the same text into lines and joins them again, in the same run. Appends its
// row to the client's figures file (--merge FILE), or prints it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/machine_state.hpp"
#include "core/logging/redaction.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string generated_log(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    const unsigned ms = static_cast<unsigned>(i % 1000);
    std::string line;
    switch (i % 100) {
      case 17:
        line = fmt::format("2026-03-01T08:15:30.{:03}Z WARN corvane_core::cloud: retry token=tk_{:016x} in 5 s", ms,
                           i * 2654435761u);
        break;
      case 43:
        line = fmt::format(
            "2026-03-01T08:15:31.{:03}Z DEBUG corvane_core::net: GET /rest/v1/hubs Authorization: Bearer sk_{:x}", ms,
            i);
        break;
      case 71:
        line = fmt::format(
            "2026-03-01T08:15:32.{:03}Z INFO corvane_core::lumetra: open rtsp://admin:pw{}@10.0.0.5:554/s1", ms, i);
        break;
      default:
        line = fmt::format(
            "2026-03-01T08:15:33.{:03}Z INFO corvane_core::cloud::device_sync: pass {} done in {} ms, 3 devices, 0 "
            "changed",
            ms, i, i % 37);
    }
    text += line;
    text += '\n';
  }
  text.resize(text.rfind('\n', bytes) + 1);
  return text;
}

json figures(std::vector<double> s) {
  std::sort(s.begin(), s.end());
  auto at = [&](double q) {
    return s[std::min(static_cast<std::size_t>(std::ceil(q * static_cast<double>(s.size()))) - 1, s.size() - 1)];
  };
  return json{{"p50", at(0.5)}, {"p99", at(0.99)}, {"max", s.back()}, {"n", s.size()}};
}

template <class F>
double timed_ms(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// A failure (a bad argument, a socket that will not open) ends the run with its reason, not an abort.
int main(int argc, char** argv) try {
  std::string merge;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--merge" && i + 1 < argc)
      merge = argv[++i];
    else if (arg == "--short")
      runs = 2;
    else {
      std::fprintf(stderr, "usage: corvane_bench_redaction [--merge FIGURES.json] [--short]\n");
      return 2;
    }
  }
  const std::string before = corvane::bench::announce_group("row 10", std::filesystem::temp_directory_path());
  const std::string text = generated_log(16u << 20);
  std::vector<double> hub;
  std::vector<double> floor;
  std::size_t sink = 0;
  for (int r = 0; r < runs + 1; ++r) {
    const double f = timed_ms([&] {
      std::vector<std::string_view> lines;
      std::string_view rest(text);
      while (!rest.empty()) {
        const auto lf = rest.find('\n');
        lines.push_back(rest.substr(0, lf));
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      }
      std::string joined;
      joined.reserve(text.size());
      for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) joined.push_back('\n');
        joined.append(lines[k]);
      }
      sink += joined.size();
    });
    bool refused = false;
    const double h = timed_ms([&] {
      auto out = corvane::logging::redact_log_text(text);
      refused = !out;
      sink += out ? out->size() : 0;
    });
    if (refused) {
      std::fprintf(stderr, "corvane_bench_redaction: the generated text was refused\n");
      return 1;
    }
    if (r == 0) continue;  // warm-up
    floor.push_back(f);
    hub.push_back(h);
  }
  const json row{{"id", "10"},
                 {"path", "redact_log_text over 16 MiB of log lines (3 secrets per 100 lines)"},
                 {"hub", figures(hub)},
                 {"floor", figures(floor)},
                 {"floor_name", "split and join the same lines"},
                 {"target", "p50 <= 40x floor"}};
  if (merge.empty()) {
    std::printf("%s\n%zu\n", row.dump(2).c_str(), sink % 2);
    return 0;
  }
  json all;
  {
    std::ifstream in(merge);
    all = json::parse(in);
  }
  all["rows"].push_back(row);
  all["notes"].push_back(before);
  std::ofstream(merge) << all.dump(2) << "\n";
  return sink == 0 ? 1 : 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "corvane_bench_redaction: %s\n", e.what());
  return 1;
} catch (...) {
  std::fprintf(stderr, "corvane_bench_redaction: unknown failure\n");
  return 1;
}
