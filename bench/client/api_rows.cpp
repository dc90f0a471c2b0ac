// Rows 1, 2 and 5: the hub's local API under the bench host against the bare Beast echo server:
// request round trips over 1, 64 and 256 connections, unauthenticated and authenticated, the start
// to the port accepting and the resident set idle and after 1,000 requests. Rows 1-3 are measured
// together, hub and floor by turns in rounds; the printer's and the scale's paths are in
// device_rows.cpp.
#include <algorithm>
#include <exception>
#include <latch>
#include <optional>
#include <utility>

#include "bench/client/harness.hpp"
#include "bench/client/ws_client.hpp"
#include "bench/machine_state.hpp"

namespace corvane::bench::client {

namespace {

// ---- request round trips (rows 1 and 2) ----

enum class Target { kHub, kEcho };

// The JSON is joined by hand with no escaping, so `id` and kToken must hold no quote or backslash.
// The ids from run_connection, such as "c3-17", meet that. Both targets get the same text, so the
// floor carries the same request bytes as the hub.
std::string request_text(const std::string& id, bool authenticated) {
  if (authenticated) {
    return R"({"id":")" + id + R"(","action":"hub.bindings_list","token":")" + kToken + R"("})";
  }
  return R"({"id":")" + id + R"(","action":"hub.info"})";
}

// Checks one reply. Cheap on the timed path (the reply's head), whole when `full`.
void check_reply(Target target, const std::string& sent, const std::string& got, const std::string& id,
                 bool authenticated, bool full) {
  // An echo is compared byte for byte whatever `full` says, so the flag changes nothing for this
  // target.
  if (target == Target::kEcho) {
    if (got != sent) throw PathBroken("echo returned other bytes");
    return;
  }
  // This fixes the reply's exact bytes, not just its meaning: id, ok and data in this order,
  // without spaces. For id "c3-17" the reply must begin {"id":"c3-17","ok":true,"data":. An error
  // reply or the answer to another request fails here without a JSON parse.
  const std::string head = R"({"id":")" + id + R"(","ok":true,"data":)";
  if (got.compare(0, head.size(), head) != 0) throw PathBroken("unexpected reply: " + got.substr(0, 300));
  if (!full) return;
  const json reply = json::parse(got);
  if (authenticated) {
    const json& rows = reply["data"]["bindings"];
    const bool found = rows.is_array() && std::any_of(rows.begin(), rows.end(), [](const json& row) {
                         return row.value("origin", "") == kOrigin && row.value("state", "") == "active";
                       });
    if (!found) throw PathBroken("bindings_list without the bench binding: " + got.substr(0, 300));
  } else if (reply["data"].value("app", "") != "quillory-corvane") {
    throw PathBroken("hub.info without the product id: " + got.substr(0, 300));
  }
}

// One connection: `warmup` untimed then `count` timed round trips; with `all_connected`, only once
// every connection of the row is open, so that no handshake falls among the timed requests.
std::vector<double> run_connection(Target target, std::uint16_t port, bool authenticated, int warmup, int count,
                                   int conn_no, bool full_checks, std::latch* all_connected = nullptr) {
  // An optional lets the connection be opened inside the try block and still live for the rest of
  // the function.
  std::optional<Client> connected;
  try {
    connected.emplace(port, true);
  } catch (...) {
    // The latch expects one arrival from each connection. A connection that failed to open must
    // still be counted, or the threads in arrive_and_wait would block forever.
    if (all_connected) all_connected->count_down();  // the others go on without it
    throw;
  }
  if (all_connected) all_connected->arrive_and_wait();
  Client& client = *connected;
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  // Warm-up and timed requests share one numbering, so no id repeats on a connection. A `count` of
  // 0 is valid: the warm-up still runs and the result is empty, which memory_figures uses.
  for (int i = 0; i < warmup + count; ++i) {
    const std::string id = "c" + std::to_string(conn_no) + "-" + std::to_string(i);
    const std::string text = request_text(id, authenticated);
    // The request text is built before this reading and the reply is checked after the second one,
    // so a sample covers only the send and the read. One request is in flight at a time on a
    // connection.
    const auto t0 = Clock::now();
    client.send(text);
    const std::string got = client.read();
    const auto t1 = Clock::now();
    // The first and last replies are always parsed whole. With 5 warm-up and 20 timed requests
    // these are i = 0 and i = 24; the ones between get only the head check unless `full_checks` is
    // set.
    const bool full = full_checks || i == 0 || i + 1 == warmup + count;
    check_reply(target, text, got, id, authenticated, full);
    if (i >= warmup) out.push_back(ms_between(t0, t1));
  }
  return out;
}

// `warmup` and `count` are per connection: 64 connections with a count of 50 give 3,200 samples. A
// single connection runs on the calling thread and its exceptions pass straight through. Several
// get a thread each, and one failure discards the samples of them all.
Figures round_trips(Target target, std::uint16_t port, bool authenticated, int connections, int warmup, int count,
                    bool full_checks) {
  Figures figures;
  if (connections == 1) {
    figures.add_all(run_connection(target, port, authenticated, warmup, count, 0, full_checks));
    return figures;
  }
  std::vector<std::vector<double>> results(static_cast<std::size_t>(connections));
  std::vector<std::string> errors(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  std::latch all_connected(connections);
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      try {
        // Both vectors have their full size before the first thread starts, and each thread writes
        // only its own slot, so no lock is needed.
        results[static_cast<std::size_t>(c)] =
            run_connection(target, port, authenticated, warmup, count, c, full_checks, &all_connected);
      } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the process, so its text is
        // kept here and thrown again after the joins.
        errors[static_cast<std::size_t>(c)] = e.what();
      }
    });
  }
  // All threads are joined before anything is read or thrown: they hold references to this
  // function's locals, and destroying a joinable std::thread terminates the process.
  for (auto& t : threads) t.join();
  for (std::size_t c = 0; c < results.size(); ++c) {
    if (!errors[c].empty()) throw PathBroken("connection " + std::to_string(c) + ": " + errors[c]);
    figures.add_all(results[c]);
  }
  return figures;
}

// ---- start-up and memory (rows 5) ----

struct Ports {
  std::uint16_t hub, echo;
};

struct Starts {
  Figures hub, echo;
};

// Row 5a, start-up: a few starts of each, the last ones kept running for the other rows.
Starts start_servers(const Run& run, const Ports& ports, Servers& servers) {
  Starts starts;
  for (int i = 0; i < run.counts.starts; ++i) {
    // The old process object is released first. Assignment alone would construct the new one while
    // the old still existed, and both are meant for the same port.
    servers.hub.reset();
    servers.hub = std::make_unique<Process>(std::vector<std::string>{run.options.host, "serve"}, run.log);
    starts.hub.add(servers.hub->wait_accepting(ports.hub));
    servers.echo.reset();
    servers.echo =
        std::make_unique<Process>(std::vector<std::string>{run.options.echo, std::to_string(ports.echo)}, run.log);
    starts.echo.add(servers.echo->wait_accepting(ports.echo));
  }
  return starts;
}

struct Memory {
  double hub_idle, echo_idle, hub_busy, echo_busy;  // MiB
};

// Idle RSS 10 s after start (the short run reads it at once); meanwhile the echo server serves
// one untimed pass of its floors' connections, so that its figure holds what serving them leaves.
// Then 1,000 requests, and RSS again.
Memory memory_figures(Run& run, const Ports& ports, const Servers& servers) {
  // The passes below count towards the 10 s: if they take 3 s, the sleep lasts 7 s, and if they
  // take longer than 10 s there is no sleep.
  const auto idle_since = Clock::now();
  round_trips(Target::kEcho, ports.echo, false, 256, run.counts.multi_warmup, 0, true);
  round_trips(Target::kEcho, ports.echo, true, 64, run.counts.multi_warmup, 0, true);
  if (!run.options.short_run) std::this_thread::sleep_until(idle_since + 10s);
  Memory memory{};
  // The idle figures must be read before the requests below, as this function has sent the hub
  // nothing up to here.
  memory.hub_idle = servers.hub->rss_mib();
  memory.echo_idle = servers.echo->rss_mib();
  run.notes.push_back("row 5b: hub " + servers.hub->memory_parts() + "; echo " + servers.echo->memory_parts());
  run.notes.push_back(corvane::bench::announce_group("1000 requests", run.work));
  const int thousand = run.options.short_run ? 100 : 1000;
  // No warm-up, so exactly `thousand` requests are sent. The timings are dropped; only the memory
  // left afterwards matters.
  round_trips(Target::kHub, ports.hub, true, 1, 0, thousand, run.options.short_run);
  round_trips(Target::kEcho, ports.echo, true, 1, 0, thousand, run.options.short_run);
  memory.hub_busy = servers.hub->rss_mib();
  memory.echo_busy = servers.echo->rss_mib();
  return memory;
}

void start_rows(Run& run, const Starts& starts, const Memory& memory) {
  run.rows.push_back(row("5a", "start -> local API port accepting (ms)", starts.hub.to_json(), starts.echo.to_json(),
                         "Beast echo start", "p50 <= 100x floor; was < 300 ms"));
  run.rows.push_back(row(
      "5b", run.options.short_run ? "RSS idle, read at once (MiB)" : "RSS idle 10 s after start (MiB)",
      one_value(memory.hub_idle, "MiB"), one_value(memory.echo_idle, "MiB"), "Beast echo", "<= 6x floor; was < 40 MB"));
  run.rows.push_back(row("5c", "RSS after 1,000 authenticated requests (MiB)", one_value(memory.hub_busy, "MiB"),
                         one_value(memory.echo_busy, "MiB"), "Beast echo", "-"));
  if (run.options.short_run) run.notes.push_back("short run: few samples; 5c after 100 requests");
}

// ---- rows 1-3 in rounds ----

struct Pair {
  Figures hub, floor;
};

struct RoundTrips {
  Pair info_1, info_64, info_256, auth_1, auth_64, auth_256;
};

// Rows 1-3: hub and floor by turns in rounds, each a share of the samples after its own warm-up.
void measure_in_rounds(Run& run, const Ports& ports, LoopbackPrinter& printer, const std::string& label, bool print_hub,
                       RoundTrips& trips, PrintPairs& print) {
  run.notes.push_back(
      corvane::bench::announce_group("round trips and printer.print, hub and floor in rounds", run.work));
  const Counts& counts = run.counts;
  const int rounds = run.options.short_run ? 2 : 10;
  // Rounds up, so the rounds together never fall short of the count: 1,005 samples over 10 rounds
  // give 101 each, 1,010 in all. The warm-up is not divided and is repeated in full every round.
  const auto share = [&](int count) { return (count + rounds - 1) / rounds; };
  struct Case {
    Pair* pair;
    bool authenticated;
    int connections, warmup, count;
  };
  const std::vector<Case> cases{{&trips.info_1, false, 1, counts.single_warmup, share(counts.single)},
                                {&trips.info_64, false, 64, counts.multi_warmup, share(counts.multi_each)},
                                {&trips.auth_1, true, 1, counts.single_warmup, share(counts.single)},
                                {&trips.auth_64, true, 64, counts.multi_warmup, share(counts.multi_each)},
                                {&trips.info_256, false, 256, counts.multi_warmup, share(counts.many_each)},
                                {&trips.auth_256, true, 256, counts.multi_warmup, share(counts.many_each)}};
  for (int round = 0; round < rounds; ++round) {
    // The side that goes first turns round every round.
    const bool hub_first = round % 2 == 1;
    for (const Case& c : cases) {
      for (int side = 0; side < 2; ++side) {
        // In round 0 `hub_first` is false, so side 0 is the echo server and side 1 the hub; round
        // 1 swaps them. With 2 or 10 rounds, each side goes first equally often.
        const bool hub_side = (side == 0) == hub_first;
        const Figures got =
            round_trips(hub_side ? Target::kHub : Target::kEcho, hub_side ? ports.hub : ports.echo, c.authenticated,
                        c.connections, c.warmup, c.count, hub_side ? run.options.short_run : true);
        (hub_side ? c.pair->hub : c.pair->floor).add_all(got.samples);
      }
    }
    for (int side = 0; side < 2; ++side) {
      const bool hub_side = (side == 0) == hub_first;
      if (hub_side && print_hub) {
        print_round_hub(printer, ports.hub, label, counts.print_warmup, share(counts.print), print);
      } else if (!hub_side) {
        // A plain else would also run the floor in the hub's turn when `print_hub` is false,
        // doubling the floor's samples.
        print_round_floor(printer, ports.echo, label, counts.print_warmup, share(counts.print), print);
      }
    }
  }
}

void round_trip_rows(Run& run, const RoundTrips& trips) {
  run.rows.push_back(row("1a", "hub.info round trip, 1 connection", trips.info_1.hub.to_json(),
                         trips.info_1.floor.to_json(), "Beast echo", "p50 <= 3x floor"));
  run.rows.push_back(row("1b", "hub.info round trip, 64 connections", trips.info_64.hub.to_json(),
                         trips.info_64.floor.to_json(), "Beast echo",
                         "p50 <= 3x floor, p99 <= 2x floor; was p99 < 1 ms"));
  run.rows.push_back(row("1c", "hub.info round trip, 256 connections", trips.info_256.hub.to_json(),
                         trips.info_256.floor.to_json(), "Beast echo", "p99 <= 2x floor; was p99 < 3 ms"));
  run.rows.push_back(row("2a", "authenticated request (hub.bindings_list), 1 connection", trips.auth_1.hub.to_json(),
                         trips.auth_1.floor.to_json(), "Beast echo", "-"));
  run.rows.push_back(row("2b", "authenticated request (hub.bindings_list), 64 connections", trips.auth_64.hub.to_json(),
                         trips.auth_64.floor.to_json(), "Beast echo", "p99 <= 2x floor"));
  run.rows.push_back(row("2c", "authenticated request (hub.bindings_list), 256 connections",
                         trips.auth_256.hub.to_json(), trips.auth_256.floor.to_json(), "Beast echo",
                         "p99 <= 2x floor"));
}

}  // namespace

// The order matters: seeding must finish before the hub starts, because the hub loads its
// configuration at start-up, and the printer and pty must already exist because their addresses
// are written into it. The returned Servers keeps the last started processes for the caller.
Servers api_rows(Run& run, LoopbackPrinter& printer, Pty& pty, std::uint16_t hub_port, std::uint16_t echo_port) {
  const Ports ports{hub_port, echo_port};
  {
    Process seed({run.options.host, "seed", "--token", kToken, "--origin", kOrigin, "--printer",
                  "127.0.0.1:" + std::to_string(printer.port()), "--scale", pty.path},
                 run.log);
    if (seed.wait() != 0) throw PathBroken("seeding the configuration failed");
  }
  Servers servers;
  const Starts starts = start_servers(run, ports, servers);
  // Memory is measured before the rounds, whose up to 256 connections would otherwise count in the
  // hub's idle figure.
  const Memory memory = memory_figures(run, ports, servers);

  const std::string label = zpl_label();
  const bool print_hub = wants(run.options, "3");
  RoundTrips trips;
  PrintPairs print;
  measure_in_rounds(run, ports, printer, label, print_hub, trips, print);

  round_trip_rows(run, trips);
  print_rows(run, print, print_hub);
  scale_rows(run, pty, ports.hub);
  // Row 5 is measured first but added last, so the rows come out in the order of their numbers.
  start_rows(run, starts, memory);
  return servers;
}

}  // namespace corvane::bench::client
