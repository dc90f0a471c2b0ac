// Result dispatch: templates, the CSV, serial and wedge drivers on real files, pseudo-terminals and
// stub programs, the worker's time limit, the channel test, patch validation and the monthly counters.
#include "core/dimensioning/dispatch/dim_dispatch.hpp"

#include <algorithm>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/unique_fd.hpp"
#include "core/platform/process.hpp"
#include "core/records/dim_queue.hpp"
#include "tests/fakes/test_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/dimensioning/dispatch_test_support.hpp"

namespace {

using namespace corvane;
using namespace corvane::dimensioning;
using namespace dispatch_test;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kDefaultHeader =
    "measured_at,subject_ref,subject_code,length_mm,width_mm,height_mm,dim_volume_cm3,weight_g,station_code\n";

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

DispatchEnv env_at(WallTime time) {
  DispatchEnv env;
  env.clock = std::make_shared<TestClock>(time);
  return env;
}

// ---- templates ----

struct TemplateCase {
  const char* name;
  std::string template_text;
  json record;
  std::string expected;
};

TEST(DispatchTemplate, RendersEachPlaceholderAndKeepsWhatIsNoPlaceholder) {
  const json sample = dispatch_test_sample("2024-03-05T10:00:00+00:00", "S1");
  json odd = sample;
  odd["length_mm"] = 100.5;
  odd["weight_g"] = 1230.7;
  odd["dim_volume_cm3"] = 12345;
  odd["flags"] = json{"tilted", 1, nullptr, "glossy", json::object()};
  odd["width_mm"] = 18446744073709551615ULL;  // above the signed 64-bit range: no value
  odd["height_mm"] = -5;
  const TemplateCase cases[] = {
      {"default serial", config::default_serial_template(), sample, "100x100x100mm 1.00kg"},
      {"default wedge", config::default_wedge_template(), sample, "100\t100\t100\t1.00"},
      {"integers", "{L}/{W}/{H}/{VOL_CM3}/{WEIGHT_G}", sample, "100/100/100/1000/1000"},
      {"decimals", "{VOL_L} l {WEIGHT_KG} kg", sample, "1.0 l 1.00 kg"},
      {"texts", "{REF}|{CODE}|{TYPE}|{STATION}|{CLIENT_REF}|{MEASURED_AT}", sample,
       "TEST|TEST|item|S1|TEST|2024-03-05T10:00:00+00:00"},
      {"empty flags", "[{FLAGS}]", sample, "[]"},
      {"unknown and lower case kept", "a{X}b{l}c{ L}d{}", sample, "a{X}b{l}c{ L}d{}"},
      {"unclosed last brace kept", "{L} x {W", sample, "100 x {W"},
      {"brace inside a name", "{{L}}", sample, "{{L}}"},
      {"fractional length renders nothing", "<{L}>", odd, "<>"},
      {"fractional weight in kg", "{WEIGHT_KG}", odd, "1.23"},
      {"fractional weight in g renders nothing", "<{WEIGHT_G}>", odd, "<>"},
      {"volume in litres", "{VOL_L}", odd, "12.3"},
      {"flags skip non-strings", "{FLAGS}", odd, "tilted|glossy"},
      {"unsigned above the range", "<{W}>", odd, "<>"},
      {"negative integer", "{H}", odd, "-5"},
      {"null station", "<{STATION}>", dispatch_test_sample("t", std::nullopt), "<>"},
      {"not an object", "{L}-{REF}", json::array(), "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_dispatch_template(c.template_text, c.record), c.expected) << c.name;
  }
}

TEST(DispatchTemplate, TestSampleAndKnownColumns) {
  const json sample = dispatch_test_sample("2024-03-05T10:00:00+00:00", std::nullopt);
  EXPECT_EQ(sample, json::parse(R"({"subject_type":"item","subject_ref":"TEST","subject_code":"TEST",
      "station_code":null,"length_mm":100,"width_mm":100,"height_mm":100,"dim_volume_cm3":1000,
      "true_volume_cm3":1000,"weight_g":1000,"flags":[],"measured_at":"2024-03-05T10:00:00+00:00",
      "client_ref":"TEST","method":"test","calibration_state":"test"})"));
  EXPECT_EQ(dispatch_test_sample("t", "").at("station_code"), "");
  const std::vector<std::string> known = {
      "measured_at", "subject_type", "subject_ref", "subject_code", "station_code",   "method",   "calibration_state",
      "client_ref",  "length_mm",    "width_mm",    "height_mm",    "dim_volume_cm3", "weight_g", "flags"};
  EXPECT_EQ(known_csv_columns(), known);
}

TEST(DispatchCsvFolder, ConfiguredUntrimmedOrTheDefaultFolder) {
  config::DimDispatchSection section;
  EXPECT_EQ(dispatch_csv_folder(section, "/cfg"), std::filesystem::path("/cfg/varnello-csv"));
  section.csv_dir = " \t ";
  EXPECT_EQ(dispatch_csv_folder(section, "/cfg"), std::filesystem::path("/cfg/varnello-csv"));
  section.csv_dir = " /out ";
  EXPECT_EQ(dispatch_csv_folder(section, "/cfg"), std::filesystem::path(" /out "));
}

// ---- CSV ----

TEST(DispatchCsv, OneHeaderPerDailyFileAndANewFileAfterUtcMidnight) {
  TempDir dir;
  auto clock = std::make_shared<TestClock>(utc(2024, 3, 5, 23, 59, 59));
  DispatchEnv env;
  env.clock = clock;
  config::DimDispatchSection section;
  json record = dispatch_test_sample("2024-03-05T23:59:59+00:00", "S1");
  const auto folder = dir / "a/b";  // created with its parents

  EXPECT_EQ(csv_dispatch_append(section, record, folder, env), "ok");
  record["client_ref"] = "second";
  record["weight_g"] = 250;
  EXPECT_EQ(csv_dispatch_append(section, record, folder, env), "ok");
  EXPECT_EQ(read_file(folder / "varnello-2024-03-05.csv"),
            kDefaultHeader + "2024-03-05T23:59:59+00:00,TEST,TEST,100,100,100,1000,1000,S1\n" +
                "2024-03-05T23:59:59+00:00,TEST,TEST,100,100,100,1000,250,S1\n");

  clock->advance(1s);
  EXPECT_EQ(csv_dispatch_append(section, record, folder, env), "ok");
  EXPECT_EQ(read_file(folder / "varnello-2024-03-06.csv"),
            kDefaultHeader + "2024-03-05T23:59:59+00:00,TEST,TEST,100,100,100,1000,250,S1\n");
}

TEST(DispatchCsv, EmptyFileGetsTheHeaderAndAFileWithContentNeverASecondOne) {
  TempDir dir;
  const DispatchEnv env = env_at(utc(2024, 3, 5, 12));
  const auto file = dir / "varnello-2024-03-05.csv";
  write_file(file, "");
  config::DimDispatchSection section;
  section.csv_columns = {"client_ref", "weight_g"};
  const json record = dispatch_test_sample("t", std::nullopt);
  EXPECT_EQ(csv_dispatch_append(section, record, dir.path(), env), "ok");
  section.csv_columns = {"weight_g", "subject_type"};
  EXPECT_EQ(csv_dispatch_append(section, record, dir.path(), env), "ok");
  EXPECT_EQ(read_file(file), "client_ref,weight_g\nTEST,1000\n1000,item\n");
}

TEST(DispatchCsv, UnknownColumnsAndValuesWithoutAValueAreNamedInColumnOrder) {
  TempDir dir;
  const DispatchEnv env = env_at(utc(2024, 3, 5, 12));
  config::DimDispatchSection section;
  section.csv_columns = {"client_ref", "length_mm", "foo", "flags", "weight_g", "method"};
  json record = dispatch_test_sample("t", std::nullopt);
  record["length_mm"] = 100.5;
  record["flags"] = json{"a", 2, "b"};
  record["method"] = 7;  // wrong type: no value
  EXPECT_EQ(csv_dispatch_append(section, record, dir.path(), env),
            "ok (unknown columns skipped: length_mm,foo,method)");
  EXPECT_EQ(read_file(dir / "varnello-2024-03-05.csv"),
            "client_ref,length_mm,foo,flags,weight_g,method\nTEST,,,a|b,1000,\n");
}

TEST(DispatchCsv, QuotesOnlyCellsWithCommaQuoteOrLineBreaksAndWritesBytesAsTheyAre) {
  struct Case {
    std::string value;
    std::string cell;
  };
  const Case cases[] = {
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line1\nline2", "\"line1\nline2\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"tab\there", "tab\there"},
      {"a|b", "a|b"},
      {"=SUM(A1)", "=SUM(A1)"},  // desk software reads the value itself
      {"货物-7", "货物-7"},
      {"", ""},
      {"a,\"b\"\nc\rd", "\"a,\"\"b\"\"\nc\rd\""},  // all four at once
  };
  TempDir dir;
  const DispatchEnv env = env_at(utc(2024, 3, 5, 12));
  config::DimDispatchSection section;
  section.csv_columns = {"subject_ref", "client_ref"};
  std::string expected = "subject_ref,client_ref\n";
  for (const auto& c : cases) {
    json record = dispatch_test_sample("t", std::nullopt);
    record["subject_ref"] = c.value;
    EXPECT_EQ(csv_dispatch_append(section, record, dir.path(), env), "ok") << c.value;
    expected += c.cell + ",TEST\n";
  }
  // No byte-order mark, LF rows.
  EXPECT_EQ(read_file(dir / "varnello-2024-03-05.csv"), expected);
}

TEST(DispatchCsv, AFolderThatCannotBeMadeIsAnErrorAndNothingIsWritten) {
  TempDir dir;
  write_file(dir / "plain", "x");
  const DispatchEnv env = env_at(utc(2024, 3, 5, 12));
  config::DimDispatchSection section;
  const json record = dispatch_test_sample("t", std::nullopt);
  // The system's text, then the error's name, which reads the same in every locale.
  EXPECT_THAT(csv_dispatch_append(section, record, dir / "plain/csv", env),
              AllOf(StartsWith("error: "), EndsWith(" (ENOTDIR)")));
  // The dated file's name taken by a folder: the open fails.
  std::filesystem::create_directories(dir / "out/varnello-2024-03-05.csv");
  EXPECT_THAT(csv_dispatch_append(section, record, dir / "out", env),
              AllOf(StartsWith("error: "), EndsWith(" (EISDIR)")));
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(DispatchCsv, ConcurrentRowsOnAnEmptyFileShareOneHeader) {
  TempDir dir;
  const DispatchEnv env = env_at(utc(2024, 3, 5, 12));
  config::DimDispatchSection section;
  section.csv_columns = {"client_ref"};
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      json record = dispatch_test_sample("t", std::nullopt);
      record["client_ref"] = "r" + std::to_string(i);
      start.arrive_and_wait();
      results[i] = csv_dispatch_append(section, record, dir.path(), env);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  const std::string text = read_file(dir / "varnello-2024-03-05.csv");
  EXPECT_THAT(text, StartsWith("client_ref\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads + 1) << text;
  EXPECT_EQ(text.find("client_ref", 1), std::string::npos) << text;
}

// ---- channel runs ----

TEST(DispatchRun, AllChannelsOffWriteAndStartNothing) {
  TempDir dir;
  StubPath stubs;
  stubs.add("xdotool", "echo started > '" + stubs.file("started").string() + "'\n");
  write_file(dir / "serial.txt", "");
  config::DimDispatchSection section;  // every channel off by default
  section.serial_path = (dir / "serial.txt").string();
  const json result =
      dispatch_channel_run(section, dispatch_test_sample("t", "S"), dir / "csv", env_at(utc(2024, 3, 5)));
  EXPECT_EQ(result, json({{"csv", "off"}, {"serial", "off"}, {"wedge", "off"}}));
  EXPECT_FALSE(file_exists(dir / "csv"));
  EXPECT_EQ(read_file(dir / "serial.txt"), "");
  EXPECT_FALSE(file_exists(stubs.file("started")));
}

TEST(DispatchRun, EachEnabledChannelReportsItsOwnOutcome) {
  TempDir dir;
  StubPath stubs;
  // The wedge stub keeps its arguments and standard input, then fails.
  stubs.add("xdotool", "{ echo \"$*\"; cat; } >> '" + stubs.file("wedge.txt").string() + "'\nexit 3\n");
  config::DimDispatchSection section;
  section.csv_enabled = true;
  section.serial_enabled = true;
  section.serial_path = "   ";
  section.wedge_enabled = true;
  const json result =
      dispatch_channel_run(section, dispatch_test_sample("t", "S"), dir / "csv", env_at(utc(2024, 3, 5)));
  EXPECT_EQ(result, json({{"csv", "ok"},
                          {"serial", "error: serial_path not configured"},
                          {"wedge", "error: xdotool exited exit code: 3"}}));
  EXPECT_TRUE(file_exists(dir / "csv/varnello-2024-03-05.csv"));
  // Enter is not pressed after a failed typing run.
  EXPECT_EQ(read_file(stubs.file("wedge.txt")), "type --file -\n100\t100\t100\t1.00");
}

TEST(DispatchRun, TheChannelTestRunsADisabledChannelByName) {
  TempDir dir;
  config::DimDispatchSection section;
  const DispatchEnv env = env_at(utc(2024, 3, 5));
  const json record = dispatch_test_sample("t", "S");
  EXPECT_EQ(dispatch_test_channel(section, "csv", record, dir / "csv", env), "ok");
  EXPECT_TRUE(file_exists(dir / "csv/varnello-2024-03-05.csv"));
  EXPECT_EQ(dispatch_test_channel(section, "serial", record, dir / "csv", env), "error: serial_path not configured");
  EXPECT_EQ(dispatch_test_channel(section, "x", record, dir / "csv", env), "error: unknown channel x");
  EXPECT_EQ(dispatch_test_channel(section, "CSV", record, dir / "csv", env), "error: unknown channel CSV");
}

TEST(DispatchWorker, AnswersWithTheChannelResults) {
  TempDir dir;
  config::DimDispatchSection section;
  section.csv_enabled = true;
  DispatchEnv env = env_at(utc(2024, 3, 5));
  env.worker_limit = 60s;
  const json result = spawn_dispatch_output(section, dispatch_test_sample("t", "S"), dir / "csv", env);
  EXPECT_EQ(result, json({{"csv", "ok"}, {"serial", "off"}, {"wedge", "off"}}));
  EXPECT_TRUE(file_exists(dir / "csv/varnello-2024-03-05.csv"));
}

TEST(DispatchWorker, PastItsLimitAllChannelsReadTimeoutAndTheWorkerRunsOn) {
  TempDir dir;
  StubPath stubs;
  const auto gate = stubs.file("gate");
  const auto record_file = stubs.file("record.txt");
  // Waits until the test opens the gate, then keeps what it was given.
  stubs.add("xdotool", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\n{ echo \"$*\"; cat; } > '" +
                           record_file.string() + ".part'\nmv '" + record_file.string() + ".part' '" +
                           record_file.string() + "'\n");
  config::DimDispatchSection section;
  section.wedge_enabled = true;
  section.wedge_enter = false;
  section.wedge_template = "{REF}";
  DispatchEnv env = env_at(utc(2024, 3, 5));
  env.worker_limit = 1s;
  env.wedge_limit = 120s;
  const json result = spawn_dispatch_output(section, dispatch_test_sample("t", "S"), dir / "csv", env);
  EXPECT_EQ(result, json({{"csv", "timeout"}, {"serial", "timeout"}, {"wedge", "timeout"}}));
  EXPECT_FALSE(file_exists(record_file));
  write_file(gate, "");
  ASSERT_TRUE(wait_until([&] { return file_exists(record_file); }));
  EXPECT_EQ(read_file(record_file), "type --file -\nTEST");
}

// ---- serial ----

// A socat pair of pseudo-terminals: the driver writes to `near`, the test reads the far end.
class PtyPair {
 public:
  PtyPair() {
    platform::Command command;
    command.program = "socat";
    command.args = {"-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"};
    command.std_err = platform::Output::pipe();
    auto child = platform::spawn(command);
    if (!child) throw std::runtime_error(child.error().text);
    child_ = std::move(*child);
    log_ = child_.take_stderr_pipe();  // open as long as socat runs
    const std::regex pty_line("PTY is (/dev/pts/[0-9]+)");
    std::string text;
    std::vector<std::string> paths;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (paths.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{log_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const auto n = ::read(log_.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      paths.clear();
      for (std::sregex_iterator it(text.begin(), text.end(), pty_line), end; it != end; ++it) paths.push_back((*it)[1]);
    }
    if (paths.size() < 2) throw std::runtime_error("socat printed no pty pair: " + text);
    near = paths[0];
    far_.reset(::open(paths[1].c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (far_.get() < 0) throw std::runtime_error("cannot open " + paths[1]);
  }

  // Bytes from the far end up to and including the first line feed, within a minute.
  std::string read_line() {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!out.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd p{far_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const auto n = ::read(far_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string near;

 private:
  platform::Child child_;
  UniqueFd log_;
  UniqueFd far_;
};

TEST(DispatchSerial, WritesTheRenderedLineToAPseudoTerminal) {
  PtyPair pty;
  config::DimDispatchSection section;
  section.serial_path = pty.near;
  EXPECT_EQ(serial_dispatch_write(section, dispatch_test_sample("t", "S"), {}, {}), "ok");
  EXPECT_EQ(pty.read_line(), "100x100x100mm 1.00kg\r\n");
}

TEST(DispatchSerial, PathChecksAndARegularFileCollectsEveryLine) {
  TempDir dir;
  config::DimDispatchSection section;
  const json record = dispatch_test_sample("t", "S");
  EXPECT_EQ(serial_dispatch_write(section, record, {}, {}), "error: serial_path not configured");
  section.serial_path = " \t";
  EXPECT_EQ(serial_dispatch_write(section, record, {}, {}), "error: serial_path not configured");
  section.serial_path = (dir / "missing").string() + " ";
  EXPECT_EQ(serial_dispatch_write(section, record, {}, {}), "error: serial_path not found: " + *section.serial_path);
  EXPECT_FALSE(file_exists(dir / "missing"));

  write_file(dir / "port.txt", "");
  section.serial_path = (dir / "port.txt").string();
  section.serial_template = "{REF} {WEIGHT_G}";
  EXPECT_EQ(serial_dispatch_write(section, record, {}, {}), "ok");
  json second = record;
  second["subject_ref"] = "B";
  EXPECT_EQ(serial_dispatch_write(section, second, {}, {}), "ok");
  EXPECT_EQ(read_file(dir / "port.txt"), "TEST 1000\r\nB 1000\r\n");
}

TEST(DispatchSerial, AWriteThatCannotGoOutEndsAtTheLimit) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads, and a pipe filled to the brim.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  UniqueFd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(filler.get(), 0);
  const std::string chunk(4096, 'x');
  while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  config::DimDispatchSection section;
  section.serial_path = fifo.string();
  DispatchEnv env;
  env.serial_limit = 500ms;
  EXPECT_EQ(serial_dispatch_write(section, dispatch_test_sample("t", "S"), {}, env), "error: serial write timed out");
  // Without a reader the open fails at once instead of waiting.
  reader.close_now();
  filler.close_now();
  EXPECT_THAT(serial_dispatch_write(section, dispatch_test_sample("t", "S"), {}, env),
              AllOf(StartsWith("error: "), EndsWith(" (ENXIO)")));
}

TEST(DispatchSerial, ATerminalHeldByFlowControlEndsAtTheLimit) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(master.get(), 0);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const std::string terminal = ::ptsname(master.get());
  UniqueFd slave(::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(slave.get(), 0);
  // Output suspended as by flow control: nothing leaves the terminal from now on.
  ASSERT_EQ(::tcflow(slave.get(), TCOOFF), 0);

  config::DimDispatchSection section;
  section.serial_path = terminal;
  DispatchEnv env;
  env.serial_limit = 500ms;
  EXPECT_EQ(serial_dispatch_write(section, dispatch_test_sample("t", "S"), {}, env), "error: serial write timed out");
}

// ---- validation ----

TEST(DispatchValidation, AppliesAPatchOrRefusesItWithTheFirstErrorCode) {
  config::DimDispatchSection current;
  current.csv_dir = "/out";
  using Section = config::DimDispatchSection;
  struct Case {
    const char* name;
    json patch;
    std::function<void(Section&)> change;  // applied to `current` for the expected section
    std::string error;                     // or this error
  };
  const Case cases[] = {
      {"booleans", json{{"csv_enabled", true}, {"wedge_enter", false}, {"wedge_enabled", 1}, {"serial_enabled", "yes"}},
       [](Section& s) {
         s.csv_enabled = true;
         s.wedge_enter = false;
       },
       ""},
      {"csv_dir trimmed", json{{"csv_dir", "  /srv/csv \t"}}, [](Section& s) { s.csv_dir = "/srv/csv"; }, ""},
      {"blank csv_dir removes it", json{{"csv_dir", "  "}}, [](Section& s) { s.csv_dir.reset(); }, ""},
      {"serial path with serial on", json{{"serial_enabled", true}, {"serial_path", " /dev/ttyUSB0 "}},
       [](Section& s) {
         s.serial_enabled = true;
         s.serial_path = "/dev/ttyUSB0";
       },
       ""},
      {"templates untrimmed", json{{"serial_template", " {L} "}, {"wedge_template", "{REF}\t"}},
       [](Section& s) {
         s.serial_template = " {L} ";
         s.wedge_template = "{REF}\t";
       },
       ""},
      {"columns in order, repeats kept", json{{"csv_columns", {"flags", "weight_g", "flags"}}},
       [](Section& s) { s.csv_columns = {"flags", "weight_g", "flags"}; }, ""},
      {"wrong types change nothing",
       json{{"csv_dir", 5},
            {"serial_path", nullptr},
            {"serial_template", 7},
            {"csv_columns", "measured_at"},
            {"wedge_enter", "false"},
            {"unknown", true}},
       nullptr, ""},
      {"array patch", json::array({true}), nullptr, ""},
      {"text patch", json("csv_enabled"), nullptr, ""},
      {"null patch", json(nullptr), nullptr, ""},
      {"blank serial template", json{{"serial_template", " \t "}}, nullptr, "dispatch_template_empty"},
      {"empty wedge template", json{{"wedge_template", ""}}, nullptr, "dispatch_template_empty"},
      {"template before columns", json{{"wedge_template", " "}, {"csv_columns", json::array({"foo"})}}, nullptr,
       "dispatch_template_empty"},
      {"unknown column", json{{"csv_columns", {"measured_at", "foo", "bar"}}}, nullptr,
       "dispatch_csv_unknown_column:foo"},
      {"column names are exact", json{{"csv_columns", json::array({"Weight_g"})}}, nullptr,
       "dispatch_csv_unknown_column:Weight_g"},
      {"number column", json{{"csv_columns", {"weight_g", 3}}}, nullptr, "dispatch_csv_unknown_column:"},
      {"empty columns", json{{"csv_columns", json::array()}}, nullptr, "dispatch_csv_columns_empty"},
      {"serial on without a path", json{{"serial_enabled", true}}, nullptr, "dispatch_serial_path_required"},
      {"serial on with a blank path", json{{"serial_enabled", true}, {"serial_path", "  "}}, nullptr,
       "dispatch_serial_path_required"},
  };
  const Section before = current;
  for (const auto& c : cases) {
    auto result = validate_dispatch_section(current, c.patch);
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().text;
    Section expected = current;
    if (c.change) c.change(expected);
    EXPECT_EQ(*result, expected) << c.name;
  }
  EXPECT_EQ(current, before);

  // A path already configured lets the switch alone turn serial on.
  config::DimDispatchSection with_path;
  with_path.serial_path = "/dev/ttyS0";
  auto on = validate_dispatch_section(with_path, json{{"serial_enabled", true}});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->serial_enabled);

  // Serial already on without a path: even a patch that changes nothing is refused.
  config::DimDispatchSection on_without_path;
  on_without_path.serial_enabled = true;
  for (const json& patch : {json("text"), json(7), json(nullptr), json::object()}) {
    auto refused = validate_dispatch_section(on_without_path, patch);
    ASSERT_FALSE(refused) << patch.dump();
    EXPECT_EQ(refused.error().text, "dispatch_serial_path_required") << patch.dump();
  }
}

// ---- monthly counters ----

class DispatchStats : public ::testing::Test {
 protected:
  TempDir dir;
  // The statistics file beside the measurement queue, where the station keeps it.
  std::filesystem::path stats = records::dim::stats_file_path(records::dim::dimensioning_queue_path(dir.path()));
  TestClock clock{utc(2024, 3, 31, 23, 30)};

  json file_value() { return json::parse(read_file(stats)); }
};

TEST_F(DispatchStats, CountsPerUtcMonthInAnIndentedFileWithSortedMembers) {
  write_file(stats, R"({"zeta":1,"months":{"2024-02":{"rejected":4,"measured":9}},"alpha":[true]})");
  bump_monthly_counter(stats, "measured", clock);
  bump_monthly_counter(stats, "measured", clock);
  bump_monthly_counter(stats, "rejected", clock);
  EXPECT_EQ(read_file(stats),
            "{\n"
            "  \"alpha\": [\n"
            "    true\n"
            "  ],\n"
            "  \"months\": {\n"
            "    \"2024-02\": {\n"
            "      \"measured\": 9,\n"
            "      \"rejected\": 4\n"
            "    },\n"
            "    \"2024-03\": {\n"
            "      \"measured\": 2,\n"
            "      \"rejected\": 1\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_EQ(monthly_usage_summary(stats, clock), json({{"month", "2024-03"}, {"measured", 2}, {"rejected", 1}}));
  clock.advance(30min);  // 1 April, UTC
  EXPECT_EQ(monthly_usage_summary(stats, clock), json({{"month", "2024-04"}, {"measured", 0}, {"rejected", 0}}));
}

TEST_F(DispatchStats, KeepsOddEntriesAndRestartsOddCounters) {
  write_file(stats, R"({"months":{"2024-03":{"measured":"12","rejected":18446744073709551615},
                        "2024-01":7}})");
  bump_monthly_counter(stats, "measured", clock);
  bump_monthly_counter(stats, "rejected", clock);
  EXPECT_EQ(file_value()["months"], json::parse(R"({"2024-03":{"measured":1,"rejected":1},"2024-01":7})"));

  write_file(stats, R"({"months":{"2024-03":[1,2]}})");
  bump_monthly_counter(stats, "measured", clock);
  EXPECT_EQ(file_value()["months"]["2024-03"], json::parse("[1,2]"));
  EXPECT_EQ(monthly_usage_summary(stats, clock)["measured"], 0);

  write_file(stats, R"({"months":[]})");
  bump_monthly_counter(stats, "rejected", clock);
  EXPECT_EQ(file_value(), json::parse(R"({"months":{"2024-03":{"measured":0,"rejected":1}}})"));

  write_file(stats, "null");
  bump_monthly_counter(stats, "measured", clock);
  EXPECT_EQ(file_value(), json::parse(R"({"months":{"2024-03":{"measured":1,"rejected":0}}})"));
}

TEST_F(DispatchStats, BrokenOrMisshapenFilesAreBackedUpAndCountingStartsAfresh) {
  const std::string contents[] = {"{\"months\": {", "[1,2]", "\"text\"", "42", "\xff\xfe"};
  for (const auto& content : contents) {
    write_file(stats, content);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.wall_now()).time_since_epoch().count();
    const auto backup = dir / ("dimensioning-stats.json.bad-" + std::to_string(seconds));
    ::testing::internal::CaptureStderr();
    bump_monthly_counter(stats, "measured", clock);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[dim-dispatch] stats file corrupt; backed up to " + backup.string() + "\n")) << content;
    EXPECT_EQ(read_file(backup), content);
    EXPECT_EQ(file_value(), json::parse(R"({"months":{"2024-03":{"measured":1,"rejected":0}}})")) << content;
    clock.advance(1s);
  }
}

TEST_F(DispatchStats, ASummaryThatFindsABrokenFileBacksItUpAndReadsZero) {
  write_file(stats, "{oops");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(monthly_usage_summary(stats, clock), json({{"month", "2024-03"}, {"measured", 0}, {"rejected", 0}}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(file_exists(stats));
  EXPECT_EQ(read_file(dir / "dimensioning-stats.json.bad-1711927800"), "{oops");
}

TEST_F(DispatchStats, BlankOrMissingFilesReadAsEmpty) {
  EXPECT_EQ(load_dispatch_stats(stats, clock), json::parse(R"({"months":{}})"));
  write_file(stats, " \n\t ");
  EXPECT_EQ(load_dispatch_stats(stats, clock), json::parse(R"({"months":{}})"));
  EXPECT_EQ(read_file(stats), " \n\t ");  // no backup of a blank file
  bump_monthly_counter(dir / "new/folder/stats.json", "rejected", clock);
  EXPECT_EQ(json::parse(read_file(dir / "new/folder/stats.json")),
            json::parse(R"({"months":{"2024-03":{"measured":0,"rejected":1}}})"));
}

TEST_F(DispatchStats, ConcurrentCountsAreAllKept) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      bump_monthly_counter(stats, "measured", clock);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(monthly_usage_summary(stats, clock)["measured"], kThreads);
}

}  // namespace
