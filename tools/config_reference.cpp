// Writes docs/configuration.md, the reference of every key of config.toml and live-debug.toml.
// Keys, types and defaults come from the field tables the hub reads and writes the files with
// (`describe` of core/config/, the knob table of core/live/live_debug.hpp); ranges and meanings
// from the notes file beside the document. The tool refuses to write when a key has no meaning or
// a note names no key, so a new or renamed key cannot pass unnoticed.
//
//   corvane_config_reference NOTES [--out FILE | --check FILE]
// Without an option it writes to standard output. --check compares with FILE and exits 1 when they
// differ (the configuration_doc test).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/record_codec.hpp"
#include "core/base/toml_codec.hpp"
#include "core/config/hub_config.hpp"
#include "core/live/live_debug.hpp"

namespace corvane::tools {

// What the notes say about one key. Without a range, the page shows the one that follows from the
// key's type; a range given here wins over it.
struct KeyNote {
  std::string meaning;
  std::optional<std::string> range;
};

// The notes file: one sentence per table (by record name) and one note per key.
struct ReferenceNotes {
  std::map<std::string, std::string> tables;
  // Outer key is the record's name, inner key the field's name. Notes belong to the record and not
  // to a path in the file, so a record used in several tables needs its notes once.
  std::map<std::string, std::map<std::string, KeyNote>> keys;
};

// Both describe functions must stay outside the unnamed namespace: the codec finds them by
// argument-dependent lookup through the Tag's type, and that lookup does not look into an unnamed
// namespace.
const codec::RecordInfo& describe(codec::Tag<KeyNote>) {
  static const codec::RecordInfo info =
      codec::record<KeyNote>("KeyNote").field("meaning", &KeyNote::meaning).field("range", &KeyNote::range);
  return info;
}

const codec::RecordInfo& describe(codec::Tag<ReferenceNotes>) {
  static const codec::RecordInfo info = codec::record<ReferenceNotes>("ReferenceNotes", codec::kDefault)
                                            .field("tables", &ReferenceNotes::tables)
                                            .field("keys", &ReferenceNotes::keys);
  return info;
}

namespace {

// The pseudo-record of live-debug.toml in the notes file: its keys are read by name, not by a record.
constexpr std::string_view kLiveDebugFile = "live-debug.toml";
// Its two switches, read by name in core/live/live_debug.cpp; their defaults as the template shows them.
constexpr std::pair<std::string_view, std::string_view> kLiveDebugSwitches[] = {
    {"debug_params_visible", "true"},
    {"restore_factory_defaults", "false"},
};

// The header of the file's root table.
constexpr std::string_view kTopLevel = "top level";

// One line of a page table. default_text may already carry backticks; pipes and line breaks are
// dealt with only when the row is written.
struct Row {
  std::string key;
  std::string type;
  std::string default_text;
  std::string range;
  std::string meaning;
};

// One record with every header it appears under. The record name also links the table to its
// sentence in the notes.
struct Table {
  std::string record;
  std::vector<std::string> headers;
  std::vector<Row> rows;
};

// Collects the tables and, beside them, every problem found on the way. Call visit and
// add_live_debug_file first, then check_unused_notes, which needs the lookups those two have
// recorded; read problems() last. The notes are held by reference and must outlive the object.
class Reference {
 public:
  explicit Reference(const ReferenceNotes& notes) : notes_(notes) {}

  // Walks a record depth first and adds one row per plain field. `value` must be a working copy of
  // that record, since the walk resets nested records and adds elements to lists and optionals in
  // it.
  void visit(const codec::RecordInfo& info, void* value, const std::string& header, const std::string& path) {
    // The record's address is its identity, so describe must return the same object each time. A
    // new record gets the next index before its children are visited, which puts a parent's table
    // ahead of theirs on the page.
    auto [it, fresh] = index_.try_emplace(&info, tables_.size());
    if (fresh) tables_.push_back(Table{info.name, {}, {}});
    Table* table = &tables_[it->second];
    // Added on each visit, while rows are added on the first only: a record found under [a] and
    // then [b] gives one table headed by both.
    table->headers.push_back(header);
    for (const codec::FieldInfo& field : info.fields) {
      if (field.memory_only()) continue;
      const codec::TypeInfo& type = field.type();
      void* member = field.in(value);
      // At the root the path is empty and the field `x` stays `x`; a field `y` inside it becomes
      // `x.y`.
      const std::string child = path.empty() ? field.name : path + "." + field.name;
      if (type.kind == codec::Kind::kRecord) {
        // A key left out of a table that is there takes the record's own default, which may differ
        // from the parent's default of the whole table.
        type.reset(member);
        visit(type.record(), member, "[" + child + "]", child);
        // The nested visit may have grown tables_ and moved its elements, so the old pointer may
        // dangle and is fetched again. The same holds after the visit of an element below.
        table = &tables_[it->second];
        continue;
      }
      // Only optionals and lists of records are opened up. A map gets a row of its own in this
      // table, whatever it holds.
      if ((type.kind == codec::Kind::kOptional || type.kind == codec::Kind::kList) &&
          type.inner().kind == codec::Kind::kRecord) {
        // A fresh element (or value) in the working copy shows the element's own defaults.
        void* element = type.add(member);
        const bool list = type.kind == codec::Kind::kList;
        // TOML writes a list of tables as [[name]] and a single table as [name].
        visit(type.inner().record(), element, list ? "[[" + child + "]]" : "[" + child + "]", child);
        table = &tables_[it->second];
        continue;
      }
      // On a later visit the rows exist already, but the loop still has to run so that nested
      // tables get their further headers.
      if (fresh) table->rows.push_back(row(info.name, field, member));
    }
  }

  // Builds the second file's table by hand and keeps it out of tables_, because markdown() writes
  // it under a heading of its own.
  void add_live_debug_file() {
    Table table{std::string(kLiveDebugFile), {std::string(kLiveDebugFile)}, {}};
    const config::LiveDebugParams defaults;
    for (const auto& [name, value] : kLiveDebugSwitches) {
      table.rows.push_back(Row{std::string(name), "bool", code(value), "-", meaning(kLiveDebugFile, name)});
      expect_in_template(name, value);
    }
    table.rows.push_back(Row{"live_log_level", "text", code("\"" + defaults.live_log_level + "\""),
                             "`trace`, `debug`, `info`, `warn`, `error` (case and blanks ignored)",
                             meaning(kLiveDebugFile, "live_log_level")});
    expect_in_template("live_log_level", "\"" + defaults.live_log_level + "\"");
    // Seeded with the one field that is not in the knob table; otherwise the check at the end
    // would report it as not read.
    std::set<std::string> knob_names{"live_log_level"};
    for (const live::LiveKnobSpec& knob : live::LIVE_KNOB_TABLE) {
      knob_names.emplace(knob.name);
      // The default is stated twice, in the knob table and in the record. A difference is
      // reported, so the page cannot show one while the hub uses the other.
      if (knob.read(defaults) != knob.default_value) {
        problem("the knob table's default of " + std::string(knob.name) + " differs from its record's");
      }
      table.rows.push_back(Row{std::string(knob.name), "integer", code(std::to_string(knob.default_value)),
                               std::to_string(knob.min) + " to " + std::to_string(knob.max),
                               meaning(kLiveDebugFile, knob.name)});
      expect_in_template(knob.name, std::to_string(knob.default_value));
    }
    // The opposite direction: a field added to the record but not to the knob table would never be
    // read from the file.
    for (const codec::FieldInfo& field : describe(codec::Tag<config::LiveDebugParams>{}).fields) {
      if (!knob_names.contains(field.name)) problem("live-debug.toml does not read the knob " + field.name);
    }
    table_note(kLiveDebugFile);
    live_debug_table_ = std::move(table);
  }

  // Every note must name a key or table the tables have.
  void check_unused_notes() {
    for (const auto& [record, keys] : notes_.keys) {
      for (const auto& [key, note] : keys) {
        // used_ holds the joined names that note() has found. A note left behind after a key was
        // renamed is therefore reported here, while the new name is reported as lacking a meaning.
        if (!used_.contains(record + "." + key)) problem("the note " + record + "." + key + " names no key");
      }
    }
    for (const auto& [record, text] : notes_.tables) {
      if (!used_tables_.contains(record)) problem("the table note " + record + " names no table");
    }
  }

  const std::vector<std::string>& problems() const { return problems_; }

  // Writes the tables in the order of the walk. The text still holds the %TABLE:...% markers,
  // which fill_table_notes handles afterwards.
  std::string markdown() {
    std::ostringstream out;
    out << "# Configuration reference\n\n"
           "Every key of the two files a station's technician may edit, generated by `tools/config_reference.cpp`\n"
           "from the field tables the hub reads and writes them with (`core/config/`, the knob table of\n"
           "`core/live/live_debug.hpp`) and the ranges and meanings in `docs/configuration-notes.toml`. The\n"
           "`configuration_doc` test fails when this page differs from what the tool writes: after a change to\n"
           "a key, run `scripts/config-doc.sh` and commit the page with the change.\n\n"
           "## config.toml\n\n"
           "The hub's settings, in the configuration folder (`$APPDATA/QuilloryHub`, else\n"
           "`$XDG_CONFIG_HOME/QuilloryHub`, else `~/.config/QuilloryHub`; folder 0700, file 0600). The hub\n"
           "rewrites the whole file whenever it changes a value (through a temporary sibling, so a failed\n"
           "write leaves the old file whole), keeping this key order; unknown keys are dropped then. An absent\n"
           "key takes its default, an absent table reads like an empty one; \"required\" keys must be present in\n"
           "each entry of their list. Secret texts are sealed with the station's key when written; a sealed\n"
           "value that cannot be opened is kept as it is and counts as missing. Edit the file only while the\n"
           "hub is not running: a running hub writes its own record back.\n";
    for (const Table& table : tables_) {
      // A record that holds nothing but further tables has no rows; its heading is left out and
      // the nested tables keep theirs.
      if (table.rows.empty()) continue;
      write_table(out, table);
    }
    out << "\n## live-debug.toml\n\n"
           "The live view's tuning knobs, in the configuration folder beside config.toml. The hub writes a\n"
           "commented template when the file is missing and reads it once at start (a change takes effect at\n"
           "the next start). A value out of its range or of the wrong type is logged and the knob keeps its\n"
           "default; `CORVANE_LIVE_CLAIM_POLL_SECS` and `CORVANE_LIVE_LOG_LEVEL` override the two knobs they\n"
           "name. The set in effect is remembered in config.toml (`[live_debug_last_effective]`).\n";
    if (live_debug_table_) write_table(out, *live_debug_table_);
    return out.str();
  }

 private:
  static std::string code(std::string_view text) {
    // In Markdown a code span that contains a backtick needs a longer fence, here two.
    if (text.find('`') != std::string_view::npos) return "``" + std::string(text) + "``";
    return "`" + std::string(text) + "`";
  }

  // A bare pipe would start a new column and a line break would end the row: `a|b` becomes `a\|b`,
  // and a line break becomes a blank.
  static std::string cell(std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '|')
        out += "\\|";
      else if (c == '\n')
        out += ' ';
      else
        out += c;
    }
    return out;
  }

  static void write_table(std::ostringstream& out, const Table& table) {
    out << "\n### ";
    for (std::size_t i = 0; i < table.headers.size(); ++i) {
      if (i) out << ", ";
      // The root table has no bracketed name in TOML, so it is shown as plain words and the real
      // headers as code.
      out << (table.headers[i] == kTopLevel ? std::string("Top level") : code(table.headers[i]));
    }
    out << "\n\n";
    if (!table.record.empty()) out << "%TABLE:" << table.record << "%\n\n";
    out << "| key | type | default | range | meaning |\n|---|---|---|---|---|\n";
    for (const Row& row : table.rows) {
      out << "| " << code(row.key) << " | " << cell(row.type) << " | " << cell(row.default_text) << " | "
          << cell(row.range) << " | " << cell(row.meaning) << " |\n";
    }
  }

  // Problems are gathered and do not stop the work, so one run lists them all.
  void problem(std::string text) { problems_.push_back(std::move(text)); }

  void expect_in_template(std::string_view key, std::string_view value) {
    // The closing line break is part of the search: for a default of 5, a template line ending in
    // `= 50` must not match.
    const std::string line = "# " + std::string(key) + " = " + std::string(value) + "\n";
    if (live::kLiveDebugTemplate.find(line) == std::string_view::npos) {
      problem("the live-debug.toml template lacks the line \"" + line.substr(0, line.size() - 1) + "\"");
    }
  }

  // Finding a note also marks it as used, so look up only keys that really exist. The pointer
  // leads into notes_; null means there is no note.
  const KeyNote* note(std::string_view record, std::string_view key) {
    const auto keys = notes_.keys.find(std::string(record));
    if (keys == notes_.keys.end()) return nullptr;
    const auto found = keys->second.find(std::string(key));
    if (found == keys->second.end()) return nullptr;
    used_.insert(std::string(record) + "." + std::string(key));
    return &found->second;
  }

  // An absent note and an empty meaning count as the same problem. The empty result lets the walk
  // go on to the next key.
  std::string meaning(std::string_view record, std::string_view key) {
    const KeyNote* found = note(record, key);
    if (!found || found->meaning.empty()) {
      problem("no meaning for " + std::string(record) + "." + std::string(key) + " in the notes");
      return {};
    }
    return found->meaning;
  }

  void table_note(std::string_view record) {
    // insert reports false for a record seen before, so a missing table note is reported once and
    // not once per row.
    if (!used_tables_.insert(std::string(record)).second) return;
    if (!notes_.tables.contains(std::string(record))) problem("no table note for " + std::string(record));
  }

  // An optional shows the type of its value, since its default column already says `absent`; lists
  // and maps name their element type, as in `list of text`.
  static std::string type_text(const codec::TypeInfo& type) {
    switch (type.kind) {
      case codec::Kind::kText: return "text";
      case codec::Kind::kBool: return "bool";
      case codec::Kind::kU8:
      case codec::Kind::kU16:
      case codec::Kind::kU32:
      case codec::Kind::kU64:
      case codec::Kind::kI32:
      case codec::Kind::kI64: return "integer";
      case codec::Kind::kF32:
      case codec::Kind::kF64: return "number";
      case codec::Kind::kInstant: return "time (RFC 3339 text)";
      case codec::Kind::kSecret: return "text, sealed";
      case codec::Kind::kJson: return "any value";
      case codec::Kind::kEnum: return "text";
      case codec::Kind::kRecord: return "table";
      case codec::Kind::kOptional: return type_text(type.inner());
      case codec::Kind::kList: return "list of " + type_text(type.inner());
      case codec::Kind::kFixedArray: return std::to_string(type.length) + " numbers";
      case codec::Kind::kMap: return "table of " + type_text(type.inner());
      case codec::Kind::kTagged: return "table";
    }
    return "value";
  }

  // The fallback for keys whose note gives no range: the limits of the integer type or the names
  // of an enumeration. Other kinds, lists among them, get a dash.
  static std::string range_text(const codec::TypeInfo& type) {
    switch (type.kind) {
      case codec::Kind::kU8: return "0 to 255";
      case codec::Kind::kU16: return "0 to 65535";
      case codec::Kind::kU32: return "0 to 4294967295";
      // TOML integers are signed 64-bit, so the upper limit is 2^63 - 1 and not that of the
      // unsigned type.
      case codec::Kind::kU64: return "0 to 9223372036854775807";
      case codec::Kind::kI32: return "-2147483648 to 2147483647";
      case codec::Kind::kI64: return "any integer";
      case codec::Kind::kEnum: {
        std::string out;
        for (const auto& [value, text] : type.enumeration().variants) {
          if (!out.empty()) out += ", ";
          out += code(text);
        }
        return out;
      }
      case codec::Kind::kOptional: return range_text(type.inner());
      default: return "-";
    }
  }

  // `member` points at the field in the working copy, whose present value is what the page shows
  // as the default.
  Row row(const std::string& record, const codec::FieldInfo& field, const void* member) {
    const codec::TypeInfo& type = field.type();
    Row out;
    out.key = field.name;
    out.type = type_text(type);
    // Must come first: an optional that holds nothing has no value to print. One that holds a
    // value goes on to the last branch and shows it.
    if (type.kind == codec::Kind::kOptional && !type.at(member, 0)) {
      out.default_text = "absent";
    } else if (!field.has_default() && type.kind != codec::Kind::kOptional) {
      out.default_text = "required";
    } else if (type.kind == codec::Kind::kSecret) {
      // A secret's value is not looked at, so the page cannot show one whatever the working copy
      // holds.
      out.default_text = "empty";
    } else {
      // JSON puts texts in quotes and leaves numbers and booleans bare, as TOML does: `"abc"`,
      // `8080`, `true`.
      out.default_text = code(codec::detail::write_json_value(type, member).dump());
    }
    // Looked up before the special case so that a needless note there counts as used and is
    // reported once, with its own message, and not again by check_unused_notes.
    const KeyNote* found = note(record, field.name);
    if (record == "LiveDebugParams") {
      // The remembered copy of live-debug.toml's knobs: its meanings are the file's.
      out.meaning = "The value of live-debug.toml's `" + field.name + "` last in effect; written by the hub.";
      for (const live::LiveKnobSpec& knob : live::LIVE_KNOB_TABLE) {
        if (knob.name == field.name) out.range = std::to_string(knob.min) + " to " + std::to_string(knob.max);
      }
      // A field that the knob table lacks falls back to the range of its type.
      if (out.range.empty()) out.range = range_text(type);
      if (found) problem("the note " + record + "." + field.name + " is not used: the key mirrors live-debug.toml");
      return out;
    }
    table_note(record);
    out.range = found && found->range ? *found->range : range_text(type);
    out.meaning = meaning(record, field.name);
    return out;
  }

  const ReferenceNotes& notes_;
  std::vector<Table> tables_;
  // Holds positions and not pointers, because tables_ may move its elements as it grows.
  std::map<const codec::RecordInfo*, std::size_t> index_;
  std::optional<Table> live_debug_table_;
  std::set<std::string> used_;
  std::set<std::string> used_tables_;
  std::vector<std::string> problems_;
};

// Words of a paragraph on lines of at most `width` columns (a longer word stands alone).
std::string wrap(std::string_view paragraph, std::size_t width) {
  std::string out;
  // Counts bytes and not characters, so text outside ASCII wraps earlier than its width on screen
  // needs.
  std::size_t line = 0;
  std::istringstream words{std::string(paragraph)};
  for (std::string word; words >> word;) {
    // With width 10, `aaaa bbbb cc` puts the first two words on one line (4 + 1 + 4 = 9) and
    // breaks before `cc` (9 + 1 + 2 = 12). The test for line > 0 keeps an overlong first word from
    // leaving an empty line above it.
    if (line > 0 && line + 1 + word.size() > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  }
  return out;
}

// Puts each table's sentence in place of its marker.
std::string fill_table_notes(std::string text, const ReferenceNotes& notes) {
  for (const auto& [record, sentence] : notes.tables) {
    const std::string marker = "%TABLE:" + record + "%";
    const std::string paragraph = wrap(sentence, 110);
    // The search goes on behind the inserted paragraph; a sentence that contained its own marker
    // would otherwise be replaced without end.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + paragraph.size())) {
      text.replace(at, marker.size(), paragraph);
    }
  }
  return text;
}

// Binary mode keeps the bytes as they are, which the exact comparison of --check needs. None means
// the file could not be opened; an empty file gives an empty text.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Exit codes: 0 for success, 1 when the notes have problems or the page differs, 2 for wrong
// usage, an unreadable or invalid notes file or a failed write.
int run(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: corvane_config_reference NOTES [--out FILE | --check FILE]\n";
    return 2;
  }
  const auto notes_text = read_text(argv[1]);
  if (!notes_text) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  auto notes = codec::read_toml<ReferenceNotes>(*notes_text, nullptr);
  if (!notes) {
    std::cerr << argv[1] << ": " << notes.error().text << "\n";
    return 2;
  }
  Reference reference(*notes);
  // A scratch copy: the walk changes it to bring out defaults, and it is dropped at the end
  // without being saved.
  config::HubConfig working = config::default_hub_config();
  reference.visit(describe(codec::Tag<config::HubConfig>{}), &working, std::string(kTopLevel), "");
  reference.add_live_debug_file();
  reference.check_unused_notes();
  const std::string text = fill_table_notes(reference.markdown(), *notes);
  // Checked before any output in all three modes, so an incomplete page is neither printed nor
  // written, nor compared with the file.
  if (!reference.problems().empty()) {
    for (const std::string& problem : reference.problems()) std::cerr << argv[1] << ": " << problem << "\n";
    return 1;
  }
  if (argc == 2) {
    std::cout << text;
    return 0;
  }
  const std::string option = argv[2];
  const std::string file = argv[3];
  if (option == "--out") {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    return out.good() ? 0 : 2;
  }
  if (option != "--check") {
    std::cerr << "unknown option " << option << "\n";
    return 2;
  }
  const auto current = read_text(file);
  if (current && *current == text) return 0;
  std::size_t line = 1;
  if (current) {
    const std::size_t end = std::min(current->size(), text.size());
    for (std::size_t i = 0; i < end && (*current)[i] == text[i]; ++i) {
      if (text[i] == '\n') ++line;
    }
  }
  std::cerr << file << ":" << line << ": differs from what the field tables give; run scripts/config-doc.sh\n";
  return 1;
}

}  // namespace
}  // namespace corvane::tools

int main(int argc, char** argv) { return corvane::tools::run(argc, argv); }
