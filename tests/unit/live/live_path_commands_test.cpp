// The texts of the local media plane: mediamtx.yml, the runOnReady push command, path bodies, and
// the search for the mediamtx executable.
#include "core/live/live_path_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/live/live_gateway.hpp"
#include "core/live/mediamtx_process.hpp"
#include "tests/support/test_support.hpp"

using namespace corvane;
using namespace corvane::live;
using corvane::testing::TempDir;
using corvane::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Made of hexadecimal digits and hyphens, 36 characters long, so it fits the path patterns and
// comes through percent-encoding unchanged.
constexpr const char* kPathUuid = "3f2b8c1e-9a4d-4e6b-8f0a-1c2d3e4f5a6b";

// Gives the gateway a fixed list, so the commands do not depend on the programs installed on the
// machine. The list is copied into the callable because that outlives this function.
LiveGatewayOptions with_candidates(std::vector<fs::path> candidates) {
  LiveGatewayOptions options;
  options.stream_candidates = [candidates] { return candidates; };
  return options;
}

}  // namespace

// The whole text is compared, so order, indentation and quoting count as well. Two details are
// easy to lose in an edit: the encryption value is quoted because many YAML readers take a bare no
// as a boolean, and the read user's permission list is empty, so this file alone opens no path to
// it.
TEST(MediamtxConfig, GoldenFileForTheDefaultPortsKeepsRtspOnLoopback) {
  // Short, distinct names for the three roles make a mix-up between the API, read and publish
  // users visible in the text.
  const MediamtxUsers users{{"ua", "pa"}, {"ur", "pr"}, {"up", "pp"}};
  const std::string yml = render_mediamtx_config(MediaPlaneEndpoints{}, users);
  EXPECT_EQ(yml,
            "logLevel: info\n"
            "authMethod: internal\n"
            "authInternalUsers:\n"
            "  - user: ua\n"
            "    pass: pa\n"
            "    ips: ['127.0.0.1/32']\n"
            "    permissions:\n"
            "      - action: api\n"
            "  - user: ur\n"
            "    pass: pr\n"
            "    ips: ['127.0.0.1/32']\n"
            "    permissions: []\n"
            "  - user: up\n"
            "    pass: pp\n"
            "    ips: ['127.0.0.1/32']\n"
            "    permissions:\n"
            "      - action: publish\n"
            "        path: '~^live/[^/]+$'\n"
            "      - action: publish\n"
            "        path: '~^cam/[0-9a-f-]{36}$'\n"
            "api: yes\n"
            "apiAddress: 127.0.0.1:9997\n"
            "apiAllowOrigins: []\n"
            "metrics: no\n"
            "pprof: no\n"
            "playback: no\n"
            "rtsp: yes\n"
            "rtspAddress: 127.0.0.1:8554\n"
            "rtspEncryption: \"no\"\n"
            "rtspTransports: [tcp]\n"
            "rtmp: no\n"
            "hls: no\n"
            "webrtc: no\n"
            "srt: no\n"
            "paths:\n"
            "  '~^live/[0-9a-f-]{36}$':\n"
            "    source: publisher\n"
            "  '~^cam/[0-9a-f-]{36}$':\n"
            "    source: publisher\n");
  // Ports other than the defaults show that both listeners take theirs from the endpoints; a fixed
  // number in the template would pass the comparison above.
  const std::string moved = render_mediamtx_config(MediaPlaneEndpoints{40001, 40002}, users);
  EXPECT_NE(moved.find("apiAddress: 127.0.0.1:40001\n"), std::string::npos);
  EXPECT_NE(moved.find("rtspAddress: 127.0.0.1:40002\n"), std::string::npos);
}

// Whatever the users are: no user "any" (the server's open default), every listener named with
// its switch, and fresh users differ from one start to the next.
TEST(MediamtxConfig, FreshUsersAndEveryListenerNamed) {
  const MediamtxUsers first = make_mediamtx_users();
  const MediamtxUsers second = make_mediamtx_users();
  // The logins are made per call, so one read from an earlier start does not match the next.
  EXPECT_NE(first, second);
  for (const MediamtxUser* u : {&first.api, &first.read, &first.publish}) {
    EXPECT_GE(u->pass.size(), 32u);
    // The names are written bare into the YAML and into stream addresses. Lower-case letters,
    // digits and hyphens need neither quoting nor percent-encoding there.
    EXPECT_EQ(u->user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << u->user;
  }
  const std::string yml = render_mediamtx_config(MediaPlaneEndpoints{}, first);
  EXPECT_EQ(yml.find("user: any"), std::string::npos);
  EXPECT_NE(yml.find("authMethod: internal\n"), std::string::npos);
  EXPECT_NE(yml.find("apiAllowOrigins: []\n"), std::string::npos);
  // The newline put in front ties each match to the start of a line. This works because none of
  // these is the first line of the file, which holds the log level.
  for (const char* line : {"api: yes\n", "rtsp: yes\n", "metrics: no\n", "pprof: no\n", "playback: no\n", "rtmp: no\n",
                           "hls: no\n", "webrtc: no\n", "srt: no\n", "rtspEncryption: \"no\"\n"}) {
    EXPECT_NE(yml.find(std::string("\n") + line), std::string::npos) << line;
  }
  // Name, password and address limit are searched as one block, so a user that lost its loopback
  // limit or was given another's password is not found.
  for (const MediamtxUser* u : {&first.api, &first.read, &first.publish}) {
    EXPECT_NE(yml.find("  - user: " + u->user + "\n    pass: " + u->pass + "\n    ips: ['127.0.0.1/32']\n"),
              std::string::npos);
  }
}

// Each case compares the full command, because the media server runs it as one line: a stray quote
// or space in a value would split or end an argument.
TEST(LivePathCommands, RunOnReadyCommandTable) {
  struct Case {
    const char* name;
    std::vector<fs::path> candidates;
    std::optional<std::string> selftest;  // recorded executable, when a self-test ran
    std::string session;
    std::string base;
    std::string token;
    std::string expected;
  };
  const std::string uuid = kPathUuid;
  // The id and token are encoded in full, so the & in the token "t ok\"&more=1" becomes %26 and
  // cannot start a query parameter of its own. The base is already a URL, so its ?, = and & stay
  // and only characters that would break the quoted argument are replaced, such as a tab by %09.
  // Slashes at its end are dropped, so a base of "/" leaves nothing in front of /live/.
  const std::vector<Case> cases = {
      {"UUID and plain token unchanged, trailing slashes dropped",
       {"/usr/bin/ffmpeg"},
       std::nullopt,
       uuid,
       "https://relay.example.com///",
       "tok_1.2~x",
       "/usr/bin/ffmpeg -loglevel warning -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live/" + uuid +
           " -c copy -f whip \"https://relay.example.com/live/" + uuid + "/whip?token=tok_1.2~x\""},
      {"same base without the slashes gives the same command",
       {"/usr/bin/ffmpeg"},
       std::nullopt,
       uuid,
       "https://relay.example.com",
       "tok_1.2~x",
       "/usr/bin/ffmpeg -loglevel warning -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live/" + uuid +
           " -c copy -f whip \"https://relay.example.com/live/" + uuid + "/whip?token=tok_1.2~x\""},
      {"quote, space and & are encoded in id and token",
       {"/usr/bin/ffmpeg"},
       std::nullopt,
       "a\" b&c",
       "https://relay.example.com/x",
       "t ok\"&more=1",
       "/usr/bin/ffmpeg -loglevel warning -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live/a%22%20b%26c"
       " -c copy -f whip \"https://relay.example.com/x/live/a%22%20b%26c/whip?token=t%20ok%22%26more%3D1\""},
      {"in the base only quotes, white space and controls are encoded",
       {"/usr/bin/ffmpeg"},
       std::nullopt,
       uuid,
       "https://relay.example.com/a b\"c\td?q=1&r=2/",
       "t",
       "/usr/bin/ffmpeg -loglevel warning -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live/" + uuid +
           " -c copy -f whip \"https://relay.example.com/a%20b%22c%09d?q=1&r=2/live/" + uuid + "/whip?token=t\""},
      {"no candidate and no self-test: plain ffmpeg",
       {},
       std::nullopt,
       uuid,
       "https://r",
       "t",
       "ffmpeg -loglevel warning -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live/" + uuid +
           " -c copy -f whip \"https://r/live/" + uuid + "/whip?token=t\""},
      {"a spaced program path stands quoted",
       {"/opt/Live Kit/ffmpeg-stream"},
       std::nullopt,
       uuid,
       "https://r",
       "t",
       "\"/opt/Live Kit/ffmpeg-stream\" -loglevel warning -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live/" + uuid +
           " -c copy -f whip \"https://r/live/" + uuid + "/whip?token=t\""},
      {"the self-test's choice wins over the candidates",
       {"/usr/bin/ffmpeg"},
       "/srv/ffmpeg-stream",
       uuid,
       "/",
       "t",
       "/srv/ffmpeg-stream -loglevel warning -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live/" + uuid +
           " -c copy -f whip \"/live/" + uuid + "/whip?token=t\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case, since a recorded self-test would otherwise carry over to the
    // cases after it. No server users are set, so the input addresses have no login in them.
    LiveGateway gateway({}, with_candidates(c.candidates));
    // The recorded program wins even when the candidate list names another one, as the last case
    // shows.
    if (c.selftest) gateway.record_push_selftest(c.selftest, 0);
    EXPECT_EQ(run_on_ready_command(gateway, c.session, c.base, c.token), c.expected);
  }
}

TEST(LivePathCommands, PathBodiesAndAddresses) {
  LiveGatewayOptions options = with_candidates({"/usr/bin/ffmpeg"});
  // A stream port that is not the default shows that the addresses follow the endpoints of the
  // gateway.
  options.endpoints = MediaPlaneEndpoints{9997, 18554};
  LiveGateway gateway({}, options);
  const std::string uuid = kPathUuid;
  EXPECT_EQ(live_path_rtsp_url(gateway, uuid), "rtsp://127.0.0.1:18554/live/" + uuid);
  // The slash and the space are encoded but the dots are not: "../x y" becomes "..%2Fx%20y", one
  // segment that cannot climb out of live/.
  EXPECT_EQ(live_path_rtsp_url(gateway, "../x y"), "rtsp://127.0.0.1:18554/live/..%2Fx%20y");
  EXPECT_EQ(camera_path_name(uuid), "cam/" + uuid);

  // The base ends in a slash here and not in the expected command; both must give the same text
  // because the slash is trimmed.
  const nlohmann::json pull = pull_path_body(gateway, uuid, "rtsp://10.0.0.5:554/ch1", "https://r/", "t");
  EXPECT_EQ(pull, (nlohmann::json{{"source", "rtsp://10.0.0.5:554/ch1"},
                                  {"sourceProtocol", "tcp"},
                                  {"runOnReady", run_on_ready_command(gateway, uuid, "https://r", "t")},
                                  {"runOnReadyRestart", true}}));
  // The two ids have different jobs: the first names the viewer's own path, which its hook pushes,
  // and the second the session whose path is read. Swapping them would make the viewer pull from
  // itself.
  const nlohmann::json fan = fan_out_path_body(gateway, "viewer-2", uuid, "https://r", "t");
  EXPECT_EQ(fan["source"], "rtsp://127.0.0.1:18554/live/" + uuid);
  EXPECT_EQ(fan["runOnReady"], run_on_ready_command(gateway, "viewer-2", "https://r", "t"));
  // The source and hook are checked above; the count shows that the body has four fields, as many
  // as a pull body.
  EXPECT_EQ(fan.size(), 4u);

  // With the server's users known, readers and publishers name their own user.
  gateway.set_mediamtx_users(MediamtxUsers{{"ua", "pa"}, {"ur", "pr"}, {"up", "pp"}});
  EXPECT_EQ(live_path_rtsp_url(gateway, uuid), "rtsp://ur:pr@127.0.0.1:18554/live/" + uuid);
  EXPECT_EQ(live_path_publish_url(gateway, uuid), "rtsp://up:pp@127.0.0.1:18554/live/" + uuid);
  EXPECT_EQ(fan_out_path_body(gateway, "viewer-2", uuid, "https://r", "t")["source"],
            "rtsp://ur:pr@127.0.0.1:18554/live/" + uuid);
  EXPECT_NE(run_on_ready_command(gateway, uuid, "https://r", "t").find(" -i rtsp://ur:pr@127.0.0.1:18554/live/"),
            std::string::npos);
}

TEST(LivePathCommands, FirstNonEmptyTrimmed) {
  // The first value wins if anything is left of it after trimming, and the second is used
  // otherwise. The next case needs Unicode white space to be trimmed too: an ideographic space
  // counts as blank, and a no-break space is cut from the end. Two blank values give an empty
  // string.
  EXPECT_EQ(first_non_empty_trimmed("  https://row \n", "https://config"), "https://row");
  EXPECT_EQ(first_non_empty_trimmed("\u3000 \t", " https://config\u00a0"), "https://config");
  EXPECT_EQ(first_non_empty_trimmed("", "  "), "");
}

// The search for the executable, on files in a private folder.
TEST(MediamtxSearchOrder, Table) {
  TempDir dir;
  const fs::path program = dir / "program";
  const fs::path config = dir / "config";
  const fs::path bin = dir / "bin";
  for (const auto& folder : {program / "resources", config, bin, dir / "folder"}) fs::create_directories(folder);
  write_file(program / "resources" / "mediamtx", "x");
  write_file(program / "mediamtx", "x");
  write_file(config / "mediamtx", "x");
  write_file(bin / "mediamtx", "x");
  // This file has another name than the rest, because the variable points to the file itself and
  // not to a folder to look in.
  write_file(dir / "named", "x");

  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool program_folder;
    bool config_folder;
    std::optional<std::string> path_list;
    std::optional<fs::path> expected;
  };
  // The relative path leads to the real bin folder, which does hold the file. When it finds
  // nothing, the cause is that relative entries are skipped and not that the file is missing.
  const std::string rel_bin = fs::relative(bin, fs::current_path()).string();
  // The order is the variable, the program folder with its resources subfolder first, the
  // configuration folder, then PATH. A variable that is blank, names a folder or names a missing
  // file does not end the search; the next place is tried.
  const std::vector<Case> cases = {
      {"the variable, trimmed", "  " + (dir / "named").string() + "\n", true, true, bin.string(), dir / "named"},
      {"a blank variable is skipped", " \t ", true, true, std::nullopt, program / "resources" / "mediamtx"},
      {"a folder in the variable is skipped", (dir / "folder").string(), true, true, std::nullopt,
       program / "resources" / "mediamtx"},
      {"a missing file in the variable is skipped", (dir / "nothing").string(), true, true, std::nullopt,
       program / "resources" / "mediamtx"},
      {"the configuration folder after the program folder", std::nullopt, false, true, bin.string(),
       config / "mediamtx"},
      {"PATH last, empty and relative entries skipped", std::nullopt, false, false, "::" + rel_bin + ":" + bin.string(),
       bin / "mediamtx"},
      {"a relative PATH entry alone finds nothing", std::nullopt, false, false, rel_bin, std::nullopt},
      {"nothing anywhere", std::nullopt, false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty for each case, so a folder that is not set below takes no part in the search.
    MediamtxSearch search;
    search.variable = c.variable;
    if (c.program_folder) search.program_folder = program;
    if (c.config_folder) search.config_folder = config;
    search.path_list = c.path_list;
    EXPECT_EQ(resolve_mediamtx_executable(search), c.expected);
  }

  MediamtxSearch search;
  search.program_folder = program;
  // The description lists both places in the program folder in search order, whether or not they
  // are chosen, followed by the choice itself.
  EXPECT_EQ(describe_mediamtx_search(search), "bundled[" + (program / "resources" / "mediamtx").string() + "," +
                                                  (program / "mediamtx").string() + "] resolved[" +
                                                  (program / "resources" / "mediamtx").string() + "]");
  // An empty search must still give a complete text, with "none" in place of a path.
  EXPECT_EQ(describe_mediamtx_search(MediamtxSearch{}), "bundled[] resolved[none]");
}
