// TOML reading over toml++ and our own TOML writer (toml++ would sort the keys).
#include "core/base/toml_codec.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/codec_internal.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/base/toml_node.hpp"

namespace corvane::codec {

// Defined here rather than in the class, so the class itself needs no more than a declaration of
// this type.
struct TomlDocument::Tree {
  toml::table root;
};

namespace {

using internal::Number;

// Key paths such as `net.ports[2]` name a value in messages and in UnopenedSecret. Keys go in
// unquoted, so this text is not fit for a table header; the writer builds its headers separately
// with key_text.
std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string index_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// Dates and times are turned into text through the stream operators that toml++ gives them.
template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Words what was found for an "invalid type" message; wrong_type pairs it with the text for what
// was expected.
std::string found_in(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return internal::found_string(node.as_string()->get());
    case toml::node_type::integer: return internal::found_number(Number::of_signed(node.as_integer()->get()));
    case toml::node_type::floating_point:
      return internal::found_number(Number::of_float(node.as_floating_point()->get()));
    case toml::node_type::boolean: return internal::found_bool(node.as_boolean()->get());
    case toml::node_type::array: return std::string(internal::kFoundSequence);
    case toml::node_type::table: return std::string(internal::kFoundMap);
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
  }
  return "nothing";
}

bool is_date_or_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

// A table's entries in the order they stand in the file (toml++ keeps them sorted by name), so
// that the first bad value in the file is the one reported.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& table) {
  // The keys and node pointers borrow from `table`, which must outlive the returned list.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  std::vector<toml::source_position> places;
  for (const auto& [key, node] : table) {
    entries.emplace_back(key.str(), &node);
    places.push_back(key.source().begin);
  }
  // Sorts indices instead of the entries, so the positions can stay in a list of their own. The
  // stable sort keeps entries with equal positions in toml++'s name order.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(places[a].line, places[a].column) < std::pair(places[b].line, places[b].column);
  });
  std::vector<std::pair<std::string_view, const toml::node*>> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(entries[i]);
  return sorted;
}

// A TOML value as a JSON value; none when nested deeper than JSON values may be.
std::optional<nlohmann::json> json_of(const toml::node& node, int depth = 0) {
  // Containers are accepted at depths 0 to 126, so 127 levels may be nested; a plain value inside
  // the innermost one is still accepted.
  if (depth >= 127 && (node.is_table() || node.is_array())) return std::nullopt;
  switch (node.type()) {
    case toml::node_type::table: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, child] : *node.as_table()) {
        auto value = json_of(child, depth + 1);
        // One branch that is too deep fails the whole conversion, so no shortened value is ever
        // returned.
        if (!value) return std::nullopt;
        object[std::string(key.str())] = std::move(*value);
      }
      return object;
    }
    case toml::node_type::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& child : *node.as_array()) {
        auto value = json_of(child, depth + 1);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return array;
    }
    case toml::node_type::string: return nlohmann::json(node.as_string()->get());
    case toml::node_type::integer: return nlohmann::json(node.as_integer()->get());
    case toml::node_type::floating_point: return nlohmann::json(node.as_floating_point()->get());
    case toml::node_type::boolean: return nlohmann::json(node.as_boolean()->get());
    // JSON has no date type, so dates and times become strings in their TOML notation.
    case toml::node_type::date: return nlohmann::json(streamed(node.as_date()->get()));
    case toml::node_type::time: return nlohmann::json(streamed(node.as_time()->get()));
    case toml::node_type::date_time: return nlohmann::json(streamed(node.as_date_time()->get()));
    case toml::node_type::none: break;
  }
  return nlohmann::json();
}

// Walks a TOML node and a TypeInfo side by side and stores into the C++ object as it goes. value()
// chooses by kind and calls itself for inner types, while record() and enumeration() handle the
// shapes that need more care. The first failure ends the walk, and whatever was stored before it
// stays in the target.
class Reader {
 public:
  // Both pointers may be null and are only borrowed, so they must outlive the Reader.
  Reader(const Sealer* sealer, std::vector<UnopenedSecret>* unopened) : sealer_(sealer), unopened_(unopened) {}

  // `out` must point to an object of the very C++ type that `type` describes, since the casts
  // below are not checked. `path` is the key path so far and serves messages and the list of
  // unopened secrets.
  Status value(const toml::node& node, const TypeInfo& type, Flags flags, void* out, const std::string& path) {
    switch (type.kind) {
      case Kind::kText:
        if (const auto* text = node.as_string()) {
          *static_cast<std::string*>(out) = text->get();
          return ok();
        }
        return wrong_type(node, type, flags, path);
      case Kind::kSecret:
        if (const auto* text = node.as_string()) {
          *static_cast<SecretText*>(out) = open_secret(text->get(), path);
          return ok();
        }
        return wrong_type(node, type, flags, path);
      case Kind::kInstant:
        if (const auto* text = node.as_string()) {
          // A string that is not a valid time is reported with the problem text from
          // store_instant, not as a wrong type.
          if (auto problem = internal::store_instant(text->get(), out)) return fail_at(*problem, node, path);
          return ok();
        }
        return wrong_type(node, type, flags, path);
      case Kind::kBool:
        if (const auto* flag = node.as_boolean()) {
          *static_cast<bool*>(out) = flag->get();
          return ok();
        }
        return wrong_type(node, type, flags, path);
      case Kind::kU8:
      case Kind::kU16:
      case Kind::kU32:
      case Kind::kU64:
      case Kind::kI32:
      case Kind::kI64:
      case Kind::kF32:
      case Kind::kF64: {
        Number number;
        if (const auto* integer = node.as_integer()) {
          // TOML integers are signed 64-bit, so signed is the natural form here. Whether the
          // number fits the target kind is left to store_number, which gets the type and the
          // field's flags.
          number = Number::of_signed(integer->get());
        } else if (const auto* floating = node.as_floating_point()) {
          number = Number::of_float(floating->get());
        } else {
          return wrong_type(node, type, flags, path);
        }
        if (auto problem = internal::store_number(number, type, flags, out)) return fail_at(*problem, node, path);
        return ok();
      }
      case Kind::kJson: {
        auto json = json_of(node);
        if (!json) return fail_at("recursion limit exceeded", node, path);
        *static_cast<nlohmann::json*>(out) = std::move(*json);
        return ok();
      }
      case Kind::kEnum: return enumeration(node, type, out, path);
      case Kind::kRecord: return record(node, type, out, path);
      // TOML has no null, so a key that is present always fills the optional: add() supplies the
      // place for the inner value and the same node is read into it.
      case Kind::kOptional: return value(node, type.inner(), flags, type.add(out), path);
      case Kind::kList: {
        const auto* array = node.as_array();
        if (array == nullptr) return wrong_type(node, type, flags, path);
        // Cleared first, so a list that already held elements is replaced and not extended.
        type.reset(out);
        for (std::size_t i = 0; i < array->size(); ++i) {
          // The new slot is filled completely before the next add(), so a slot pointer is never
          // used after the list has grown again.
          if (auto s = value((*array)[i], type.inner(), flags, type.add(out), index_path(path, i)); !s) return s;
        }
        return ok();
      }
      case Kind::kFixedArray: {
        const auto* array = node.as_array();
        if (array == nullptr) return wrong_type(node, type, flags, path);
        // Too few values are an error, but extra ones are ignored. For length 3, two values fail,
        // and of four the last is not read.
        if (array->size() < type.length) {
          return fail_at(internal::invalid_length(array->size(), internal::fixed_length_text(type.length)), node, path);
        }
        for (std::size_t i = 0; i < type.length; ++i) {
          if (auto s = value((*array)[i], type.inner(), flags, type.at_mut(out, i), index_path(path, i)); !s) return s;
        }
        return ok();
      }
      case Kind::kMap: {
        const auto* table = node.as_table();
        if (table == nullptr) return wrong_type(node, type, flags, path);
        type.reset(out);
        // Going in file order makes the error for a map with two bad values name the one that
        // stands first in the file.
        for (const auto& [key, child] : in_file_order(*table)) {
          void* slot = type.insert(out, std::string(key));
          if (auto s = value(*child, type.inner(), flags, slot, child_path(path, key)); !s) return s;
        }
        return ok();
      }
      case Kind::kTagged: return fail_at("tagged enumerations are not read from TOML", node, path);
    }
    return ok();
  }

 private:
  static Status fail_at(std::string text, const toml::node& node, const std::string& path) {
    if (!path.empty()) text += fmt::format(" for key `{}`", path);
    const auto& begin = node.source().begin;
    if (begin.line > 0) text += fmt::format(" at line {} column {}", begin.line, begin.column);
    return fail(std::move(text));
  }

  static Status wrong_type(const toml::node& node, const TypeInfo& type, Flags flags, const std::string& path) {
    return fail_at(internal::invalid_type(found_in(node), internal::expected_text(type, flags)), node, path);
  }

  // A sealed text that cannot be opened here is kept as it is and counts as missing; the caller is
  // told the key and the cause, never the value.
  SecretText open_secret(const std::string& stored, const std::string& path) const {
    // A text that the sealer does not recognise as sealed is taken as the plain value, so a secret
    // typed by hand into a file can be read.
    if (sealer_ == nullptr || !sealer_->is_sealed(stored)) return SecretText(stored);
    auto plain = sealer_->unseal(stored);
    if (!plain) {
      // Failing to unseal does not fail the read: the rest of the file still loads, and the entry
      // in the list is how the caller learns of it.
      if (unopened_ != nullptr) unopened_->push_back(UnopenedSecret{path, plain.error().text});
      return SecretText::unopened(stored);
    }
    return SecretText(std::move(*plain));
  }

  // Accepts a variant in two forms: as a string, `mode = "fast"`, or as a table with one key whose
  // value is empty, `mode = { fast = {} }` or `mode = { fast = [] }`.
  Status enumeration(const toml::node& node, const TypeInfo& type, void* out, const std::string& path) {
    const EnumInfo& info = type.enumeration();
    if (const auto* text = node.as_string()) {
      auto value = info.value_of(text->get());
      if (!value) return fail_at(internal::unknown_variant(text->get(), info), node, path);
      type.set_enum(out, *value);
      return ok();
    }
    const auto* table = node.as_table();
    if (table == nullptr) return wrong_type(node, type, 0, path);
    if (table->empty()) return fail_at("wanted exactly 1 element, found 0 elements", node, path);
    if (table->size() > 1) return fail_at("wanted exactly 1 element, more than 1 element", node, path);
    // The iterator owns the key/value pair it hands out, so it must outlive their use.
    const auto only = table->begin();
    const toml::key& key = only->first;
    const toml::node& child = only->second;
    const std::string key_path = child_path(path, key.str());
    auto value = info.value_of(key.str());
    // Reported at the child and under the path that includes the variant name, so the message
    // leads to the name itself.
    if (!value) return fail_at(internal::unknown_variant(key.str(), info), child, key_path);
    const bool empty_table = child.is_table() && child.as_table()->empty();
    const bool empty_array = child.is_array() && child.as_array()->empty();
    // These enumerations carry no data, so a variant with any content is refused instead of having
    // that content dropped.
    if (!empty_table && !empty_array) {
      return fail_at(internal::invalid_type(found_in(child), "an empty table or an empty array"), child, key_path);
    }
    type.set_enum(out, *value);
    return ok();
  }

  // Reads a record from a table by field name, or from an array by position. The record is reset
  // first in both forms, so nothing the object held earlier mixes with what the file says.
  Status record(const toml::node& node, const TypeInfo& type, void* out, const std::string& path) {
    const RecordInfo& info = type.record();
    if (const auto* array = node.as_array()) {
      type.reset(out);
      std::size_t position = 0;
      for (const FieldInfo& field : info.fields) {
        // Memory-only fields take no position: with fields a, b (memory only) and c, the array [1,
        // 2] fills a and c.
        if (field.memory_only()) continue;
        if (position < array->size()) {
          if (auto s =
                  value((*array)[position], field.type(), field.flags, field.in(out), child_path(path, field.name));
              !s) {
            return s;
          }
        } else if (!field.has_default()) {
          return fail_at(internal::invalid_length(position, internal::record_length_text(info)), node, path);
        }
        ++position;
      }
      return ok();  // values past the last field are ignored
    }
    const auto* table = node.as_table();
    // A date-time where a record stands reads as a table that names no field.
    if (table == nullptr && !is_date_or_time(node)) return wrong_type(node, type, 0, path);
    type.reset(out);
    std::vector<bool> seen(info.fields.size(), false);
    if (table != nullptr) {
      for (const auto& [key, child] : in_file_order(*table)) {
        const std::size_t index = internal::find_field(info, key);
        // Keys that name no field are skipped without an error, so a file may hold more than this
        // record knows.
        if (index == std::string_view::npos) continue;
        const FieldInfo& field = info.fields[index];
        const std::string key_path = child_path(path, key);
        // A TOML table cannot hold the same key twice, so this happens when two different keys
        // lead find_field to the same field. Accepting both would let their order in the file
        // decide the value.
        if (seen[index]) return fail_at(internal::duplicate_field(field.name), *child, key_path);
        seen[index] = true;
        if (auto s = value(*child, field.type(), field.flags, field.in(out), key_path); !s) return s;
      }
    }
    // Runs after all keys are read, so a bad value is reported before a missing one. Fields not
    // seen fall into three cases: memory-only or defaulted ones keep what the reset left, optional
    // ones are cleared, and any other is an error.
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      const FieldInfo& field = info.fields[i];
      if (seen[i] || field.memory_only() || field.has_default()) continue;
      if (field.type().kind != Kind::kOptional) return fail_at(internal::missing_field(field.name), node, path);
      field.type().reset(field.in(out));
    }
    return ok();
  }

  const Sealer* sealer_;
  std::vector<UnopenedSecret>* unopened_;
};

// toml++ reports syntax errors by throwing. They are caught here and turned into an error text
// with the position, so that callers of this codec get a Result.
Result<toml::table> parse_text(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return failf("{} at line {} column {}", error.description(), begin.line, begin.column);
  }
}

// ---- writer ----

bool bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void append_toml_string(std::string& out, std::string_view text) {
  internal::append_quoted(out, text, internal::QuoteStyle::kToml);
}

// Quotes a key only when it must: `port` stays as it is, while `my key` and `a.b` get quotes.
// Without them the dot in `a.b` would be read as a nested table.
std::string key_text(std::string_view key) {
  if (bare_key(key)) return std::string(key);
  std::string out;
  append_toml_string(out, key);
  return out;
}

// TOML spells these values nan, inf and -inf, so they are handled before the ordinary number
// formatting. The sign of a NaN is not kept.
std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_f64(value);
}

// A parsed value written inline: tables as inline tables with their keys in file order.
void append_inline_node(const toml::node& node, std::string& out) {
  switch (node.type()) {
    case toml::node_type::string: append_toml_string(out, node.as_string()->get()); return;
    case toml::node_type::integer: out += std::to_string(node.as_integer()->get()); return;
    case toml::node_type::floating_point: out += toml_float(node.as_floating_point()->get()); return;
    case toml::node_type::boolean: out += node.as_boolean()->get() ? "true" : "false"; return;
    case toml::node_type::date: out += streamed(node.as_date()->get()); return;
    case toml::node_type::time: out += streamed(node.as_time()->get()); return;
    case toml::node_type::date_time: out += streamed(node.as_date_time()->get()); return;
    case toml::node_type::array: {
      out += '[';
      bool first = true;
      for (const auto& child : *node.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_inline_node(child, out);
      }
      out += ']';
      return;
    }
    case toml::node_type::table: {
      // toml++ iterates by name, so the file's order has to be restored before writing.
      const auto entries = in_file_order(*node.as_table());
      if (entries.empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += key_text(entries[i].first);
        out += " = ";
        append_inline_node(*entries[i].second, out);
      }
      out += " }";
      return;
    }
    // Adds no text.
    case toml::node_type::none: return;
  }
}

// Writes a C++ value as TOML text by walking its TypeInfo. document() starts body(), which writes
// one table and calls itself for sub-tables; inline_value() writes whatever stands to the right of
// an "=". Everything is appended to one string, and an error leaves that string incomplete, so
// callers must drop it.
class Writer {
 public:
  explicit Writer(const Sealer* sealer) : sealer_(sealer) {}

  Status document(const TypeInfo& type, const void* value, std::string& out) {
    // The top level of a TOML file is a table, so a list or a single value has no form as a
    // document.
    if (type.kind != Kind::kRecord && type.kind != Kind::kMap) return fail("a TOML document holds a table");
    return body(type, value, "", "", out);
  }

 private:
  // One key to be written. `type` and `value` have already been looked through optionals, so
  // `value` is never null. It points into the object being written, which must stay unchanged
  // until the writer is done.
  struct Entry {
    std::string key;
    const TypeInfo* type;
    Flags flags;
    const void* value;
  };
  // How an entry is written: kPlain as `key = value`, kTable under a `[key]` header, kTables as
  // one `[[key]]` block for each element.
  enum class Place { kPlain, kTable, kTables };

  static Status fail_for(std::string text, const std::string& path) {
    if (!path.empty()) text += fmt::format(" for key `{}`", path);
    return fail(std::move(text));
  }

  // Looks through optionals; null when absent.
  static const void* present(const TypeInfo*& type, const void* value) {
    while (type->kind == Kind::kOptional) {
      value = type->at(value, 0);
      if (value == nullptr) return nullptr;
      type = &type->inner();
    }
    return value;
  }

  // What a record or map writes: absent optionals never, memory-only fields never.
  static std::vector<Entry> entries(const TypeInfo& type, const void* value) {
    std::vector<Entry> list;
    const auto add = [&list](std::string key, const TypeInfo* entry_type, Flags flags, const void* entry) {
      // TOML has no null, so an absent value is expressed by leaving its key out.
      entry = present(entry_type, entry);
      if (entry != nullptr) list.push_back(Entry{std::move(key), entry_type, flags, entry});
    };
    if (type.kind == Kind::kRecord) {
      for (const FieldInfo& field : type.record().fields) {
        const void* member = field.in(value);
        if (field.memory_only()) continue;
        // Tested on the field's declared type, before optionals are looked through.
        if ((field.flags & kOmitEmpty) && internal::is_empty_value(field.type(), member)) continue;
        add(field.name, &field.type(), field.flags, member);
      }
    } else {
      // The callback below captures nothing and gets its state through the void pointer, so the
      // adding function and the value type travel in this struct.
      struct Context {
        decltype(add)* push;
        const TypeInfo* inner;
      } context{&add, &type.inner()};
      // The entry pointers are kept after each() returns, so they must be addresses inside the map
      // and not of temporaries. Map values carry no field flags, hence the 0.
      type.each(value, &context, [](void* c, const std::string& key, const void* entry) {
        auto* ctx = static_cast<Context*>(c);
        (*ctx->push)(key, ctx->inner, 0, entry);
      });
    }
    return list;
  }

  static Place place_of(const Entry& entry) {
    const Kind kind = entry.type->kind;
    if (kind == Kind::kRecord || kind == Kind::kMap) return Place::kTable;
    // An empty list stays plain and is written as `key = []`. As an array of tables it would
    // produce no header at all and the key would vanish from the file.
    if (kind == Kind::kList && entry.type->size(entry.value) > 0) {
      const Kind inner = entry.type->inner().kind;
      // Only lists that hold tables directly get `[[key]]` blocks. A list of lists of records, or
      // of optional records, is written inline.
      if (inner == Kind::kRecord || inner == Kind::kMap) return Place::kTables;
    }
    return Place::kPlain;
  }

  // A blank line separates a header from what comes before, except at the very start of the
  // output.
  static void header(std::string& out, std::string_view text) {
    if (!out.empty()) out += '\n';
    out += text;
    out += '\n';
  }

  // A table's keys: plain ones first, then sub-tables and arrays of tables with their own tables.
  // `header_path` is the dotted header text, `path` the key path for error texts.
  Status body(const TypeInfo& type, const void* value, const std::string& header_path, const std::string& path,
              std::string& out) {
    const std::vector<Entry> list = entries(type, value);
    // Keys are checked before anything of this table is written. The message names the parent's
    // path, since the bad key cannot be shown as text.
    for (const Entry& entry : list) {
      if (!text::is_valid_utf8(entry.key)) return fail_for("a key that is not UTF-8 cannot be written", path);
    }
    // Plain keys have to come first: in TOML a key after a header belongs to that header's table,
    // so a plain key written after `[sub]` would be read back as part of sub. A record with x = 1
    // and a table t holding y = 2 gives `x = 1`, a blank line, `[t]` and `y = 2`.
    for (const Entry& entry : list) {
      if (place_of(entry) != Place::kPlain) continue;
      out += key_text(entry.key);
      out += " = ";
      if (auto s = inline_value(*entry.type, entry.flags, entry.value, child_path(path, entry.key), true, out); !s) {
        return s;
      }
      out += '\n';
    }
    for (const Entry& entry : list) {
      const Place place = place_of(entry);
      if (place == Place::kPlain) continue;
      // Headers carry the full path from the root with each key quoted where needed, for example
      // `[servers."my host"]`.
      const std::string sub_header =
          header_path.empty() ? key_text(entry.key) : fmt::format("{}.{}", header_path, key_text(entry.key));
      const std::string sub_path = child_path(path, entry.key);
      if (place == Place::kTable) {
        // The header is written even when the table turns out empty, so an empty map is still
        // present when the file is read again.
        header(out, "[" + sub_header + "]");
        if (auto s = body(*entry.type, entry.value, sub_header, sub_path, out); !s) return s;
        continue;
      }
      const TypeInfo& element_type = entry.type->inner();
      for (std::size_t i = 0; i < entry.type->size(entry.value); ++i) {
        // The same header is repeated for each element. A `[a.b]` written by the inner call
        // belongs to the latest `[[a]]`, so an element's sub-tables must be finished before the
        // next element starts.
        header(out, "[[" + sub_header + "]]");
        if (auto s = body(element_type, entry.type->at(entry.value, i), sub_header, index_path(sub_path, i), out); !s) {
          return s;
        }
      }
    }
    return ok();
  }

  Status text(std::string_view value, const std::string& path, std::string& out) {
    // TOML files must be UTF-8. A name before "::" is looked up without regard to functions, so
    // `text::` means the namespace although this method is called text too.
    if (!text::is_valid_utf8(value)) return fail_for("text that is not UTF-8 cannot be written", path);
    append_toml_string(out, value);
    return ok();
  }

  // Writes a record or map on one line, for places where a header is not possible, such as inside
  // an array. It takes the same entries as body(), so absent and memory-only fields are left out
  // here as well.
  Status inline_table(const TypeInfo& type, const void* value, const std::string& path, std::string& out) {
    const std::vector<Entry> list = entries(type, value);
    if (list.empty()) {
      out += "{}";
      return ok();
    }
    out += "{ ";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!text::is_valid_utf8(list[i].key)) return fail_for("a key that is not UTF-8 cannot be written", path);
      if (i > 0) out += ", ";
      out += key_text(list[i].key);
      out += " = ";
      // Passes false for `top`, which keeps arrays inside the braces on one line.
      if (auto s = inline_value(*list[i].type, list[i].flags, list[i].value, child_path(path, list[i].key), false, out);
          !s) {
        return s;
      }
    }
    out += " }";
    return ok();
  }

  // Writes a free-form JSON value inline, objects included, however large they are.
  Status json_value(const nlohmann::json& json, const std::string& path, std::string& out) {
    using Type = nlohmann::json::value_t;
    switch (json.type()) {
      case Type::null:
      // Leaving the value out would change the data, and in an array would shift the elements
      // after it, so a null anywhere inside fails the whole write.
      case Type::discarded: return fail_for("a JSON null cannot be written as TOML", path);
      case Type::boolean: out += json.get<bool>() ? "true" : "false"; return ok();
      case Type::number_unsigned: {
        const auto v = json.get<std::uint64_t>();
        // TOML integers are read as signed 64-bit, so 9223372036854775807 is the largest that can
        // be written. A bigger one would not parse again.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail_for("out-of-range value for u64 type", path);
        }
        out += std::to_string(v);
        return ok();
      }
      case Type::number_integer: out += std::to_string(json.get<std::int64_t>()); return ok();
      case Type::number_float: out += toml_float(json.get<double>()); return ok();
      case Type::string: return text(json.get_ref<const std::string&>(), path, out);
      // TOML has no binary type, so the bytes become an array of numbers from 0 to 255.
      case Type::binary: {
        out += '[';
        bool first = true;
        for (auto byte : json.get_binary()) {
          if (!first) out += ", ";
          first = false;
          out += std::to_string(static_cast<unsigned>(byte));
        }
        out += ']';
        return ok();
      }
      case Type::array: {
        out += '[';
        for (std::size_t i = 0; i < json.size(); ++i) {
          if (i > 0) out += ", ";
          if (auto s = json_value(json[i], index_path(path, i), out); !s) return s;
        }
        out += ']';
        return ok();
      }
      case Type::object: {
        if (json.empty()) {
          out += "{}";
          return ok();
        }
        out += "{ ";
        bool first = true;
        for (auto it = json.begin(); it != json.end(); ++it) {
          if (!first) out += ", ";
          first = false;
          out += key_text(it.key());
          out += " = ";
          if (auto s = json_value(it.value(), child_path(path, it.key()), out); !s) return s;
        }
        out += " }";
        return ok();
      }
    }
    return ok();
  }

  // Appends the text that stands after "=" or inside an array. `top` is true only for the direct
  // value of a key in body() and lets an array be spread over several lines. `flags` come from the
  // field and are passed on to array elements.
  Status inline_value(const TypeInfo& type, Flags flags, const void* value, const std::string& path, bool top,
                      std::string& out) {
    switch (type.kind) {
      case Kind::kText: return text(*static_cast<const std::string*>(value), path, out);
      case Kind::kSecret: {
        const auto& secret = *static_cast<const SecretText*>(value);
        // Written back exactly as it was read. Sealing it again would wrap one sealed text in
        // another.
        if (secret.is_unopened()) return text(secret.unopened_text(), path, out);
        // Fails rather than putting the plain secret into the file.
        if (sealer_ == nullptr) return fail_for("a secret cannot be written without a sealer", path);
        auto sealed = sealer_->seal(*secret.plain());
        if (!sealed) return fail_for(sealed.error().text, path);
        return text(*sealed, path, out);
      }
      case Kind::kBool: out += *static_cast<const bool*>(value) ? "true" : "false"; return ok();
      // to_string takes the byte as an int, so 65 is written as "65" and not as the letter A.
      case Kind::kU8: out += std::to_string(*static_cast<const std::uint8_t*>(value)); return ok();
      case Kind::kU16: out += std::to_string(*static_cast<const std::uint16_t*>(value)); return ok();
      case Kind::kU32: out += std::to_string(*static_cast<const std::uint32_t*>(value)); return ok();
      case Kind::kU64: {
        const auto v = *static_cast<const std::uint64_t*>(value);
        // Same signed 64-bit limit as for JSON numbers; the flag only chooses the type name in the
        // message.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail_for(fmt::format("out-of-range value for {} type", (flags & kUsize) ? "usize" : "u64"), path);
        }
        out += std::to_string(v);
        return ok();
      }
      case Kind::kI32: out += std::to_string(*static_cast<const std::int32_t*>(value)); return ok();
      case Kind::kI64: out += std::to_string(*static_cast<const std::int64_t*>(value)); return ok();
      // Every float is exactly representable as a double, so widening it changes nothing in the
      // value.
      case Kind::kF32: out += toml_float(static_cast<double>(*static_cast<const float*>(value))); return ok();
      case Kind::kF64: out += toml_float(*static_cast<const double*>(value)); return ok();
      case Kind::kInstant: append_toml_string(out, format_rfc3339(*static_cast<const WallTime*>(value))); return ok();
      case Kind::kEnum: {
        const std::string* name = type.enumeration().text_of(type.get_enum(value));
        // The object may hold a number that matches no listed variant. Such a value has no name to
        // write and could not be read back.
        if (name == nullptr) return fail_for("a value outside the enumeration cannot be written", path);
        return text(*name, path, out);
      }
      case Kind::kJson: return json_value(*static_cast<const nlohmann::json*>(value), path, out);
      case Kind::kRecord:
      case Kind::kMap: return inline_table(type, value, path, out);
      case Kind::kOptional: {
        const TypeInfo* inner = &type;
        const void* v = present(inner, value);
        // body() and inline_table() leave absent entries out before they get here, so this is
        // reached for an array element, where leaving it out would shift the ones after it.
        if (v == nullptr) return fail_for("an absent value cannot be written inside a TOML array", path);
        return inline_value(*inner, flags, v, path, top, out);
      }
      case Kind::kList:
      case Kind::kFixedArray: {
        const std::size_t count = type.kind == Kind::kList ? type.size(value) : type.length;
        // Two or more elements at the top level go on lines of their own, indented by four spaces;
        // one element stays as `[1]` and none as `[]`.
        const bool pretty = top && count >= 2;
        out += pretty ? "[\n" : "[";
        for (std::size_t i = 0; i < count; ++i) {
          if (pretty) {
            out += "    ";
          } else if (i > 0) {
            out += ", ";
          }
          if (auto s = inline_value(type.inner(), flags, type.at(value, i), index_path(path, i), false, out); !s) {
            return s;
          }
          // TOML allows a comma after the last element of an array, so the last line needs no
          // special case.
          if (pretty) out += ",\n";
        }
        out += ']';
        return ok();
      }
      case Kind::kTagged: return fail_for("tagged enumerations are not written as TOML", path);
    }
    return ok();
  }

  const Sealer* sealer_;
};

}  // namespace

// `key_path` is only the start of the path in messages: reading the node at `net` reports a bad
// member as `net.port`. `sealer` and `unopened` may be null. After an error `out` may be partly
// filled.
Status read_toml_node(const toml::node& node, std::string_view key_path, const TypeInfo& type, void* out,
                      const Sealer* sealer, std::vector<UnopenedSecret>* unopened) {
  Reader reader(sealer, unopened);
  return reader.value(node, type, 0, out, std::string(key_path));
}

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  auto root = parse_text(text);
  if (!root) return std::unexpected(root.error());
  TomlDocument document;
  // The tree is stored as const, so lookups through the document cannot change it.
  document.tree_ = std::make_shared<const Tree>(Tree{std::move(*root)});
  return document;
}

bool TomlDocument::contains(std::string_view path) const {
  if (!tree_) return false;
  // The empty path stands for the root table, just as in read_node.
  if (path.empty()) return true;
  return static_cast<bool>(toml::at_path(tree_->root, path));
}

std::optional<TomlValue> TomlDocument::root_value(std::string_view key) const {
  if (!tree_) return std::nullopt;
  // Looks the key up literally in the root table, not as a path, so "a.b" finds only a key with
  // that very name.
  const toml::node* node = tree_->root.get(key);
  if (node == nullptr) return std::nullopt;
  TomlValue value;
  switch (node->type()) {
    case toml::node_type::string:
      value.type = TomlValue::Type::kString;
      value.text = node->as_string()->get();
      break;
    case toml::node_type::integer:
      value.type = TomlValue::Type::kInteger;
      value.integer = node->as_integer()->get();
      break;
    case toml::node_type::floating_point: value.type = TomlValue::Type::kFloat; break;
    case toml::node_type::boolean:
      value.type = TomlValue::Type::kBoolean;
      value.boolean = node->as_boolean()->get();
      break;
    case toml::node_type::array: value.type = TomlValue::Type::kArray; break;
    case toml::node_type::table: value.type = TomlValue::Type::kTable; break;
    // Dates, times and date-times remain here; their value is available only through the notation.
    default: value.type = TomlValue::Type::kDateTime; break;
  }
  // The notation is written anew from the parsed value and not copied from the file, so 0x10 comes
  // out as 16.
  append_inline_node(*node, value.notation);
  return value;
}

Status TomlDocument::read_node(std::string_view path, const TypeInfo& type, void* out, const Sealer* sealer,
                               std::vector<UnopenedSecret>* unopened) const {
  // Without a parsed tree there is nothing to look in, so this is an error and not a missing key.
  if (!tree_) return fail("no TOML document");
  if (path.empty()) return read_toml_node(tree_->root, path, type, out, sealer, unopened);
  // The path may go through tables and array elements. A missing step gives a null node, which is
  // reported with the path that was asked for.
  const toml::node* node = toml::at_path(tree_->root, path).node();
  if (node == nullptr) return failf("no value for key `{}`", path);
  return read_toml_node(*node, path, type, out, sealer, unopened);
}

namespace detail {

Status read_toml_text(std::string_view text, const TypeInfo& type, void* out, const Sealer* sealer,
                      std::vector<UnopenedSecret>* unopened) {
  auto root = parse_text(text);
  if (!root) return std::unexpected(root.error());
  // Starts with an empty path, so a message about the root names no key and nested ones begin with
  // the first key.
  return read_toml_node(*root, {}, type, out, sealer, unopened);
}

Result<std::string> write_toml_text(const TypeInfo& type, const void* value, const Sealer* sealer) {
  Writer writer(sealer);
  std::string out;
  // On an error the half-written text is dropped with the local string; the caller gets either the
  // whole document or none of it.
  if (auto s = writer.document(type, value, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace detail
}  // namespace corvane::codec
