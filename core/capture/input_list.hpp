#pragma once
// Keeps logins off the command lines of ffmpeg and ffprobe, which every local account can read
// (/proc/<pid>/cmdline). An RTSP input whose address carries a login is handed to the child in a
// concat list instead: one "file" line with the address and one "option" line per RTSP option of
// that input, in a file of the hub's private temporary folder (0700) made exclusively (0600), which
// the child's Child holds until the child is reaped. The command line then reads
// "-f concat -safe 0 -protocol_whitelist file -i <list>"; the list's own protocol_whitelist option
// keeps the camera input to the RTSP protocols.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/platform/process.hpp"

namespace corvane::capture {

// One word of an ffconcat line: in single quotes, each quote as '\''; none for a text with a line
// break or another control character, which the list's line syntax cannot carry.
std::optional<std::string> ffconcat_quoted(std::string_view word);

// "ffconcat version 1.0", the file line of `url` and one "option <name> <value>" line per option
// (names without their "-", as bare words: lower-case letters, digits and "_"). Fails, naming no
// value, when a name is not such a word or a value cannot be quoted.
Result<std::string> ffconcat_input_list(std::string_view url,
                                        const std::vector<std::pair<std::string, std::string>>& options);

// Whether the text is an rtsp:// or rtsps:// URL (ASCII case ignored) whose authority holds a
// login (an "@" before the first "/", "?" or "#").
bool rtsp_url_has_login(std::string_view url);

// How a command line names its inputs: ffmpeg's after "-i", each with the options since the one
// before; ffprobe's one input after "-i" or as its lone positional word, with all its options.
enum class CommandGrammar { ffmpeg, ffprobe };

// The command's arguments with every input that is an RTSP URL with a login moved into a list file
// of its own, and those files, which the caller keeps as long as the child runs. The input's RTSP
// options (-rtsp_transport, -timeout, -protocol_whitelist and the demuxer's others, wherever they
// stand among its options) go into the list; decoder and read options (-flags, -thread_type,
// -threads, -re, ...) stay where they are. An argument list without such an input is returned
// unchanged.
struct HiddenInputs {
  std::vector<std::string> args;
  std::vector<std::shared_ptr<const platform::HeldPrivateFile>> files;
};
Result<HiddenInputs> hide_input_logins(std::vector<std::string> args, CommandGrammar grammar = CommandGrammar::ffmpeg);

// ffmpeg names an input read through a list by the list's path ("<list>: Connection refused"),
// after the concat reader's "Impossible to open '<address>'": the address takes the path's place
// again, so that its errors read as for an address on the command line. Other lines are kept.
std::string name_listed_inputs(std::string_view stderr_text);

// The same on a command about to be spawned, read in ffprobe's grammar when the program is named
// ffprobe: its arguments replaced and its list files added to the ones the child holds. Fails
// when a list cannot be written; the command is then unchanged.
Status hide_input_logins(platform::Command& command);

}  // namespace corvane::capture
