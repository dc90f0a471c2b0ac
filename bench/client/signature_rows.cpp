// Rows 11: the update service's signature check of a 64 MiB package against minisign itself on the
// same file and signature (a fresh key made here), run by turns after one warm-up of each (the file
// then sits in the page cache). Ours: the verify_minisign call inside the bench host (whose own
// start-up, a large program's, is left out) and how much its peak RSS grew during the call; the
// floor: the whole minisign process and its peak RSS.
#include <algorithm>
#include <cstdint>
#include <fstream>

#include "bench/client/harness.hpp"
#include "bench/machine_state.hpp"

namespace corvane::bench::client {

namespace {

struct VerifyFigures {
  Figures ours, floor;
  double ours_rss_growth_mib = 0, floor_rss_mib = 0;
};

VerifyFigures verify_figures(const std::string& host, const std::filesystem::path& work,
                             const std::filesystem::path& log, bool short_run) {
  const auto dir = work / "verify";
  std::filesystem::create_directories(dir);
  const auto pub = dir / "key.pub", sec = dir / "key.sec", package = dir / "package.bin";
  const auto signature = dir / "package.bin.sig", report = dir / "report.txt";
  const auto must = [&](const std::vector<std::string>& argv, const char* what) {
    Process process(argv, log);
    if (process.wait() != 0) throw PathBroken(what);
  };
  must({"minisign", "-G", "-W", "-p", pub, "-s", sec}, "minisign cannot make a key");
  {
    std::ofstream out(package, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 16);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 64 * 1024 * 1024 / static_cast<int>(block.size() * 8); ++i) {
      for (auto& word : block) word = (x = x * 6364136223846793005ull + 1442695040888963407ull);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  must({"minisign", "-S", "-s", sec, "-m", package, "-x", signature, "-t",
        "corvane-release version=1.0.0 channel=bench expires=4102444800"},
       "minisign cannot sign");
  VerifyFigures figures;
  const int runs = short_run ? 1 : 11;
  for (int i = 0; i < runs; ++i) {
    {
      Process process({host, "verify", "--package", package, "--signature", signature, "--public-key-file", pub,
                       "--report", report},
                      log);
      if (process.wait() != 0) throw PathBroken("verify_minisign refused the package");
      std::ifstream in(report);
      double ms = 0, growth_kib = 0;
      if (!(in >> ms >> growth_kib)) throw PathBroken("the bench host wrote no verify report");
      if (i > 0 || short_run) {
        figures.ours.add(ms);
        figures.ours_rss_growth_mib = std::max(figures.ours_rss_growth_mib, growth_kib / 1024.0);
      }
    }
    {
      rusage usage{};
      const auto start = Clock::now();
      Process process({"minisign", "-V", "-q", "-p", pub, "-x", signature, "-m", package}, log);
      if (process.wait(&usage) != 0) throw PathBroken("minisign -V refused the package");
      const double ms = ms_between(start, Clock::now());
      if (i > 0 || short_run) {
        figures.floor.add(ms);
        figures.floor_rss_mib = std::max(figures.floor_rss_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
      }
    }
  }
  std::filesystem::remove_all(dir);
  return figures;
}

}  // namespace

void signature_rows(Run& run) {
  run.notes.push_back(corvane::bench::announce_group("package signature check", run.work));
  const VerifyFigures verify = verify_figures(run.options.host, run.work, run.log, run.options.short_run);
  run.rows.push_back(row("11a", "verify_minisign 64 MiB", verify.ours.to_json(), verify.floor.to_json(),
                         "minisign -Vm (whole process), same file and signature", "<= 1.5x floor"));
  run.rows.push_back(row("11b", "verify_minisign 64 MiB: peak RSS growth during the call (MiB)",
                         one_value(verify.ours_rss_growth_mib, "MiB"), one_value(verify.floor_rss_mib, "MiB"),
                         "minisign -Vm peak RSS", "<= 0.5x floor; flat: no whole-file read"));
}

}  // namespace corvane::bench::client
