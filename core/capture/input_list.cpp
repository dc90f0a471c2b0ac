#include "core/capture/input_list.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/platform/private_temp_dir.hpp"

namespace corvane::capture {
namespace {

// Options of the RTSP demuxer (and its protocols): they belong to the camera input, so they move
// into the list with it. On the concat demuxer that reads the list they would be unknown.
constexpr std::array<std::string_view, 12> kListOptions = {
    "-rtsp_transport", "-timeout",           "-stimeout",           "-rtsp_flags", "-allowed_media_types",
    "-user_agent",     "-buffer_size",       "-reorder_queue_size", "-min_port",   "-max_port",
    "-listen_timeout", "-protocol_whitelist"};
// Options every demuxer knows: both the list's reader and the camera input get them.
constexpr std::array<std::string_view, 3> kSharedOptions = {"-analyzeduration", "-probesize", "-fflags"};
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view arg) {
  return std::find(names.begin(), names.end(), arg) != names.end();
}

constexpr std::string_view kListWhitelist = "file";

}  // namespace

std::optional<std::string> ffconcat_quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Result<std::string> ffconcat_input_list(std::string_view url,
                                        const std::vector<std::pair<std::string, std::string>>& options) {
  const auto file = ffconcat_quoted(url);
  if (!file) return fail("input address holds a control character");
  std::string list = "ffconcat version 1.0\nfile " + *file + "\n";
  for (const auto& [name, value] : options) {
    // The list reads an option's name as a bare word (quotes would become part of it).
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    const auto quoted_value = ffconcat_quoted(value);
    if (!bare) return fail("input option name is not a plain word");
    if (!quoted_value) return fail("input option holds a control character");
    list += "option " + name + " " + *quoted_value + "\n";
  }
  return list;
}

bool rtsp_url_has_login(std::string_view url) {
  const std::string scheme = text::ascii_lower(url.substr(0, 8));
  std::size_t start = 0;
  if (scheme.starts_with("rtsp://")) {
    start = 7;
  } else if (scheme.starts_with("rtsps://")) {
    start = 8;
  } else {
    return false;
  }
  const std::string_view rest = url.substr(start);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

namespace {

// The camera input's RTSP options among args[from, to), moved into `options` (in their order) and
// their places listed in `removed`; probe sizes are copied; "-f rtsp" goes (the camera input finds
// its demuxer by its scheme). Other options are stepped over one word at a time: their values
// never look like one of these names.
void gather_input_options(const std::vector<std::string>& args, std::size_t from, std::size_t to,
                          std::vector<std::pair<std::string, std::string>>& options, std::vector<std::size_t>& removed,
                          bool& whitelisted) {
  std::size_t at = from;
  while (at < to) {
    const std::string& name = args[at];
    if (at + 1 >= to) break;
    const std::string& value = args[at + 1];
    if (one_of(kListOptions, name)) {
      whitelisted = whitelisted || name == "-protocol_whitelist";
      options.emplace_back(name.substr(1), value);
      removed.insert(removed.end(), {at, at + 1});
      at += 2;
    } else if (one_of(kSharedOptions, name)) {
      options.emplace_back(name.substr(1), value);
      at += 2;
    } else if (name == "-f" && text::ascii_lower(value) == "rtsp") {
      removed.insert(removed.end(), {at, at + 1});
      at += 2;
    } else {
      at += 1;
    }
  }
}

}  // namespace

Result<HiddenInputs> hide_input_logins(std::vector<std::string> args, CommandGrammar grammar) {
  HiddenInputs hidden;
  // ffmpeg: an input's options are those since the previous input. ffprobe reads one input, and
  // every option of its command line applies to it.
  std::size_t segment_start = 0;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const bool after_i = at > 0 && args[at - 1] == "-i";
    const bool positional = grammar == CommandGrammar::ffprobe && !after_i && !args[at].starts_with("-");
    if (!after_i && !positional) continue;
    if (!rtsp_url_has_login(args[at])) {
      if (after_i) segment_start = at + 1;
      continue;
    }
    const std::size_t first = after_i ? at - 1 : at;  // where the input's words begin
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::size_t> removed;
    bool whitelisted = false;
    if (grammar == CommandGrammar::ffprobe) {
      gather_input_options(args, 0, first, options, removed, whitelisted);
      gather_input_options(args, at + 1, args.size(), options, removed, whitelisted);
    } else {
      gather_input_options(args, segment_start, first, options, removed, whitelisted);
    }
    if (!whitelisted) options.emplace_back("protocol_whitelist", std::string(kRtspProtocolWhitelist));
    auto list = ffconcat_input_list(args[at], options);
    if (!list) return std::unexpected(std::move(list.error()));
    auto file = platform::write_held_private_file("input-", ".ffconcat", *list);
    if (!file) return std::unexpected(std::move(file.error()));

    std::vector<std::string> rebuilt;
    rebuilt.reserve(args.size() + 8);
    const auto kept = [&](std::size_t i) { return std::find(removed.begin(), removed.end(), i) == removed.end(); };
    for (std::size_t i = 0; i < first; ++i) {
      if (kept(i)) rebuilt.push_back(std::move(args[i]));
    }
    rebuilt.insert(rebuilt.end(), {"-f", "concat", "-safe", "0", "-protocol_whitelist", std::string(kListWhitelist),
                                   "-i", (*file)->path().string()});
    const std::size_t resume = rebuilt.size();
    for (std::size_t i = at + 1; i < args.size(); ++i) {
      if (kept(i)) rebuilt.push_back(std::move(args[i]));
    }
    args = std::move(rebuilt);
    hidden.files.push_back(std::move(*file));
    segment_start = resume;
    at = resume - 1;
  }
  hidden.args = std::move(args);
  return hidden;
}

std::string name_listed_inputs(std::string_view stderr_text) {
  constexpr std::string_view kOpenFailed = "Impossible to open '";
  std::string out;
  out.reserve(stderr_text.size());
  std::optional<std::string_view> address;
  while (!stderr_text.empty()) {
    const std::size_t feed = stderr_text.find('\n');
    const std::string_view line = stderr_text.substr(0, feed);
    stderr_text = feed == std::string_view::npos ? std::string_view{} : stderr_text.substr(feed + 1);
    if (const std::size_t at = line.find(kOpenFailed); at != std::string_view::npos) {
      const std::string_view rest = line.substr(at + kOpenFailed.size());
      if (const std::size_t quote = rest.rfind('\''); quote != std::string_view::npos) address = rest.substr(0, quote);
    }
    const std::size_t colon = line.find(": ");
    if (address && colon != std::string_view::npos && line.substr(0, colon).ends_with(".ffconcat")) {
      out.append(*address).append(line.substr(colon));
    } else {
      out.append(line);
    }
    if (feed != std::string_view::npos) out.push_back('\n');
  }
  return out;
}

namespace {

CommandGrammar grammar_of(std::string_view program) {
  const std::string_view name =
      program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
  return name.starts_with("ffprobe") ? CommandGrammar::ffprobe : CommandGrammar::ffmpeg;
}

}  // namespace

Status hide_input_logins(platform::Command& command) {
  auto hidden = hide_input_logins(command.args, grammar_of(command.program));
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  command.args = std::move(hidden->args);
  for (auto& file : hidden->files) command.held_files.push_back(std::move(file));
  return ok();
}

}  // namespace corvane::capture
