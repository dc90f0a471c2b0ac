// Reading records from JSON values and writing them as JSON text or values.
#include "core/base/record_codec.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/codec_internal.hpp"
#include "core/base/json_writer.hpp"

namespace corvane::codec {
namespace {

using internal::Number;
using std::unexpected;

// Gives the "found" half of an error text. Scalars go to helpers that also receive the values
// setting; null, sequences and maps have fixed texts. Binary data counts as a sequence.
std::string found_in(const nlohmann::json& value, ErrorValues values) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: return std::string(internal::kFoundNull);
    case Type::boolean: return internal::found_bool(value.get<bool>(), values);
    case Type::number_unsigned: return internal::found_number(Number::of_unsigned(value.get<std::uint64_t>()), values);
    case Type::number_integer: return internal::found_number(Number::of_signed(value.get<std::int64_t>()), values);
    case Type::number_float: return internal::found_number(Number::of_float(value.get<double>()), values);
    case Type::string: return internal::found_string(value.get_ref<const std::string&>(), values);
    case Type::array:
    case Type::binary: return std::string(internal::kFoundSequence);
    case Type::object: return std::string(internal::kFoundMap);
  }
  return std::string(internal::kFoundNull);
}

// Keeps the form in which the number is stored, so that 18446744073709551615 does not pass through
// a double and lose digits. An empty result means that the value is no number, which the caller
// reports as a wrong type.
std::optional<Number> number_in(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::number_unsigned: return Number::of_unsigned(value.get<std::uint64_t>());
    case Type::number_integer: return Number::of_signed(value.get<std::int64_t>());
    case Type::number_float: return Number::of_float(value.get<double>());
    default: return std::nullopt;
  }
}

// Fills a C++ object by walking a JSON value and its TypeInfo side by side. value() chooses by
// kind, and the methods for records, lists and tagged types call it again for their parts. The
// first error ends the walk, and whatever was read before it is already stored in the target.
class ValueReader {
 public:
  explicit ValueReader(ErrorValues values) : values_(values) {}

  // out must point to a live object of exactly the type that the TypeInfo describes, because the
  // casts below check nothing. flags are those of the field being read and are passed down to the
  // elements of lists, maps and optionals.
  Status value(const nlohmann::json& json, const TypeInfo& type, Flags flags, void* out) {
    switch (type.kind) {
      case Kind::kText:
      case Kind::kSecret:
      case Kind::kInstant:
      case Kind::kEnum: return text_like(json, type, flags, out);
      case Kind::kBool:
        if (!json.is_boolean()) return wrong_type(json, type, flags);
        *static_cast<bool*>(out) = json.get<bool>();
        return ok();
      case Kind::kU8:
      case Kind::kU16:
      case Kind::kU32:
      case Kind::kU64:
      case Kind::kI32:
      case Kind::kI64:
      case Kind::kF32:
      case Kind::kF64: {
        auto number = number_in(json);
        if (!number) return wrong_type(json, type, flags);
        if (auto problem = internal::store_number(*number, type, flags, out, values_)) return fail(*problem);
        return ok();
      }
      // Takes any JSON value as it is, null included. The levels inside it do not count towards
      // depth_.
      case Kind::kJson: *static_cast<nlohmann::json*>(out) = json; return ok();
      case Kind::kRecord: return record(json, type, out);
      case Kind::kOptional:
        // null empties the optional. For anything else add() provides the inner object and the
        // value is read into it; the wrapper itself takes no nesting level.
        if (json.is_null()) {
          type.reset(out);
          return ok();
        }
        return value(json, type.inner(), flags, type.add(out));
      case Kind::kList:
      case Kind::kFixedArray: return list(json, type, flags, out);
      case Kind::kMap: {
        if (!json.is_object()) return wrong_type(json, type, flags);
        Nest nest(depth_);
        if (!nest.ok) return fail("recursion limit exceeded");
        // Empties the map first, so that entries from an earlier use do not mix with the new ones.
        type.reset(out);
        for (auto it = json.begin(); it != json.end(); ++it) {
          if (auto s = value(it.value(), type.inner(), flags, type.insert(out, std::string(it.key()))); !s) return s;
        }
        return ok();
      }
      case Kind::kTagged: return tagged(json, type, out);
    }
    return ok();
  }

  // The alternative at `index` from the members set aside beside the tag.
  Status variant_members(const TypeInfo& type, std::size_t index,
                         const std::vector<std::pair<std::string, nlohmann::json>>& members, void* out) {
    const TypeInfo& alternative = type.tagged().variants[index].type();
    const RecordInfo& info = alternative.record();
    // Makes the chosen alternative the active one and gives the address into which its fields are
    // read.
    void* record = type.tagged().emplace(out, index);
    std::vector<bool> seen(info.fields.size(), false);
    for (const auto& [name, member] : members) {
      const std::size_t at = internal::find_field(info, name);
      // Members without a matching field are skipped, so a document may carry more than the record
      // knows.
      if (at == std::string_view::npos) continue;
      const FieldInfo& field = info.fields[at];
      // members is a plain list, not a JSON object, so the same name can occur in it twice; the
      // second one is refused.
      if (seen[at]) return fail(internal::duplicate_field(field.name));
      seen[at] = true;
      if (auto s = value(member, field.type(), field.flags, field.in(record)); !s) return s;
    }
    // Looks at the fields that no member has filled. Those with a default keep what emplace left
    // in them, optionals are emptied, and the first other one is reported as missing.
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      const FieldInfo& field = info.fields[i];
      if (seen[i] || field.memory_only() || field.has_default()) continue;
      if (field.type().kind != Kind::kOptional) return fail(internal::missing_field(field.name));
      field.type().reset(field.in(record));
    }
    return ok();
  }

  // The alternative at `index` from the elements after the tag.
  Status variant_elements(const TypeInfo& type, std::size_t index, const std::vector<nlohmann::json>& elements,
                          void* out) {
    const RecordInfo& info = type.tagged().variants[index].type().record();
    void* record = type.tagged().emplace(out, index);
    const std::size_t count = info.wire_count();
    // Counts fields that have a place in the array; memory-only fields take none. With three such
    // fields and two elements, the third field is reached at position 2 and must have a default,
    // or the length 2 is reported. Unlike in variant_members, an optional without a default may
    // not be missing here.
    std::size_t position = 0;
    for (const FieldInfo& field : info.fields) {
      if (field.memory_only()) continue;
      if (position < elements.size()) {
        if (auto s = value(elements[position], field.type(), field.flags, field.in(record)); !s) return s;
      } else if (!field.has_default()) {
        return fail(internal::invalid_length(
            position, fmt::format("struct variant {} with {} element{}", info.name, count, count == 1 ? "" : "s")));
      }
      ++position;
    }
    // Elements left over after the last field are an error: four elements for three fields report
    // the length 4 against "3 elements in sequence".
    if (elements.size() > count) {
      return fail(internal::invalid_length(elements.size(),
                                           fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s")));
    }
    return ok();
  }

 private:
  // Object: the tag member anywhere, the other members set aside; array: the tag first.
  Status tagged(const nlohmann::json& json, const TypeInfo& type, void* out) {
    const TaggedInfo& info = type.tagged();
    if (!json.is_object() && !json.is_array()) return wrong_type(json, type, 0);
    Nest nest(depth_);
    if (!nest.ok) return fail("recursion limit exceeded");
    // Turns the tag into the index of its variant and is shared by the array and the object form.
    // A tag that is not a string and a string that names no variant get different errors.
    auto variant_of = [&](const nlohmann::json& tag) -> Result<std::size_t> {
      if (!tag.is_string()) return fail(internal::invalid_type(found_in(tag, values_), internal::kExpectedVariantId));
      const auto& text = tag.get_ref<const std::string&>();
      const std::size_t index = info.find(text);
      if (index == std::string_view::npos) return fail(internal::unknown_variant(text, info, values_));
      return index;
    };
    if (json.is_array()) {
      if (json.empty()) return fail(internal::missing_field(info.tag));
      auto index = variant_of(json.front());
      if (!index) return std::unexpected(index.error());
      // In the array form ["name", 1, 2] the first element chooses the variant and the copies of 1
      // and 2 are matched to its fields by position.
      return variant_elements(type, *index, std::vector<nlohmann::json>(json.begin() + 1, json.end()), out);
    }
    // The tag is looked up before the other members, since their types are unknown until the
    // variant is chosen.
    const auto tag = json.find(info.tag);
    if (tag == json.end()) return fail(internal::missing_field(info.tag));
    auto index = variant_of(*tag);
    if (!index) return std::unexpected(index.error());
    std::vector<std::pair<std::string, nlohmann::json>> members;
    for (auto it = json.begin(); it != json.end(); ++it) {
      // The tag itself stays out of the list, so that it is not taken for a field of the
      // alternative.
      if (it.key() != info.tag) members.emplace_back(it.key(), it.value());
    }
    return variant_members(type, *index, members, out);
  }

  // Counts one open container for as long as it lives. With 127 levels open ok is still true; the
  // next one gets false. The destructor also runs on early returns, so containers side by side do
  // not add up, only those inside each other.
  struct Nest {
    explicit Nest(int& depth) : depth_(depth), ok(++depth < 128) {}
    ~Nest() { --depth_; }
    int& depth_;
    bool ok;
  };

  // Pairs what was found with what the type expects. The flags go into the expected text, and
  // callers without field flags at hand pass 0.
  Status wrong_type(const nlohmann::json& json, const TypeInfo& type, Flags flags) const {
    return fail(internal::invalid_type(found_in(json, values_), internal::expected_text(type, flags)));
  }

  // Reads the kinds whose JSON form is a string; anything else, null included, is a wrong type. A
  // secret can be read here although the writers below only ever put out null for it, so writing a
  // record and reading it back does not restore its secrets.
  Status text_like(const nlohmann::json& json, const TypeInfo& type, Flags flags, void* out) {
    if (!json.is_string()) return wrong_type(json, type, flags);
    const auto& text = json.get_ref<const std::string&>();
    switch (type.kind) {
      case Kind::kText: *static_cast<std::string*>(out) = text; break;
      case Kind::kSecret: *static_cast<SecretText*>(out) = SecretText(text); break;
      case Kind::kInstant:
        if (auto problem = internal::store_instant(text, out)) return fail(*problem);
        break;
      case Kind::kEnum: {
        const EnumInfo& info = type.enumeration();
        auto value = info.value_of(text);
        if (!value) return fail(internal::unknown_variant(text, info, values_));
        type.set_enum(out, *value);
        break;
      }
      default: break;
    }
    return ok();
  }

  Status record(const nlohmann::json& json, const TypeInfo& type, void* out) {
    const RecordInfo& info = type.record();
    if (!json.is_object() && !json.is_array()) return wrong_type(json, type, 0);
    Nest nest(depth_);
    if (!nest.ok) return fail("recursion limit exceeded");
    // Absent fields that have a default are not written to below, so they keep what this reset
    // leaves in them.
    type.reset(out);
    // An array fills the fields in the order of their declaration. With the fields a, b and c,
    // where b is memory-only, [1, 2] puts 1 into a and 2 into c.
    if (json.is_array()) {
      std::size_t position = 0;
      for (const FieldInfo& field : info.fields) {
        if (field.memory_only()) continue;
        if (position < json.size()) {
          if (auto s = value(json[position], field.type(), field.flags, field.in(out)); !s) return s;
        } else if (!field.has_default()) {
          return fail(internal::invalid_length(position, internal::record_length_text(info)));
        }
        ++position;
      }
      // position now equals the number of fields that have a place in the array.
      if (json.size() > position) return fail(internal::invalid_length(json.size(), "fewer elements in array"));
      return ok();
    }
    std::vector<bool> seen(info.fields.size(), false);
    for (auto it = json.begin(); it != json.end(); ++it) {
      const std::size_t index = internal::find_field(info, it.key());
      if (index == std::string_view::npos) continue;
      const FieldInfo& field = info.fields[index];
      // seen goes by field and not by member name, so two members that lead to the same field are
      // refused.
      if (seen[index]) return fail(internal::duplicate_field(field.name));
      seen[index] = true;
      if (auto s = value(it.value(), field.type(), field.flags, field.in(out)); !s) return s;
    }
    // For a required field a, an optional b and a field c with a default, the object {"a": 1} sets
    // a, empties b and leaves c alone. Without a it fails with the missing field's name.
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      const FieldInfo& field = info.fields[i];
      if (seen[i] || field.memory_only() || field.has_default()) continue;
      if (field.type().kind != Kind::kOptional) return fail(internal::missing_field(field.name));
      field.type().reset(field.in(out));
    }
    return ok();
  }

  Status list(const nlohmann::json& json, const TypeInfo& type, Flags flags, void* out) {
    if (!json.is_array()) return wrong_type(json, type, flags);
    Nest nest(depth_);
    if (!nest.ok) return fail("recursion limit exceeded");
    if (type.kind == Kind::kFixedArray) {
      if (json.size() < type.length) {
        return fail(internal::invalid_length(json.size(), internal::fixed_length_text(type.length)));
      }
      // The elements already exist and are overwritten in place, so no reset is needed.
      for (std::size_t i = 0; i < type.length; ++i) {
        if (auto s = value(json[i], type.inner(), flags, type.at_mut(out, i)); !s) return s;
      }
      return ok();
    }
    type.reset(out);
    for (const auto& element : json) {
      // add() appends an element and gives its address. The address is used up before the next
      // add(), so it need not survive the growth of the list.
      if (auto s = value(element, type.inner(), flags, type.add(out)); !s) return s;
    }
    return ok();
  }

  ErrorValues values_;
  int depth_ = 0;
};

// Which members a writer leaves out.
bool written(const FieldInfo& field, const void* value) {
  if (field.memory_only()) return false;
  const TypeInfo& type = field.type();
  // The two flags differ: kOmitEmpty applies to any type whose value counts as empty, kOmitAbsent
  // only to an optional that holds nothing. Without either, such an optional is written as null,
  // which reads back as empty.
  if ((field.flags & kOmitEmpty) && internal::is_empty_value(type, value)) return false;
  if ((field.flags & kOmitAbsent) && type.kind == Kind::kOptional && type.at(value, 0) == nullptr) return false;
  return true;
}

// An enum value that has no text gives an empty string rather than an error, as writing has no way
// to fail.
std::string enum_text_of(const TypeInfo& type, const void* value) {
  const std::string* text = type.enumeration().text_of(type.get_enum(value));
  return text ? *text : std::string();
}

// Writes an object straight to JSON text, guided by its TypeInfo, without building a JSON value in
// between. level is the depth of the value being written and serves the indentation; parts of a
// container get level + 1.
class TextWriter {
 public:
  explicit TextWriter(bool indented) : indented_(indented) {
    // Most documents (replies, events, records) fit: one allocation instead of a string that
    // doubles its way up from nothing.
    out_.reserve(kFirstReserve);
  }

  void value(const TypeInfo& type, Flags flags, const void* v, int level) {
    switch (type.kind) {
      case Kind::kText: append_json_string(out_, *static_cast<const std::string*>(v)); return;
      case Kind::kSecret: out_ += "null"; return;  // a secret's value never leaves in JSON
      case Kind::kBool: out_ += *static_cast<const bool*>(v) ? "true" : "false"; return;
      // to_string promotes the byte to a wider integer, so 65 gives "65" and not the letter A.
      case Kind::kU8: out_ += std::to_string(*static_cast<const std::uint8_t*>(v)); return;
      case Kind::kU16: out_ += std::to_string(*static_cast<const std::uint16_t*>(v)); return;
      case Kind::kU32: out_ += std::to_string(*static_cast<const std::uint32_t*>(v)); return;
      case Kind::kU64: out_ += std::to_string(*static_cast<const std::uint64_t*>(v)); return;
      case Kind::kI32: out_ += std::to_string(*static_cast<const std::int32_t*>(v)); return;
      case Kind::kI64: out_ += std::to_string(*static_cast<const std::int64_t*>(v)); return;
      // Floats have their own formatter so that they come out with the digits of 32 bits: 0.1f as
      // 0.1.
      case Kind::kF32: out_ += format_f32(*static_cast<const float*>(v)); return;
      case Kind::kF64: out_ += format_f64(*static_cast<const double*>(v)); return;
      case Kind::kInstant:
        append_json_string(out_, format_rfc3339(*static_cast<const WallTime*>(v), internal::json_time_form(flags)));
        return;
      case Kind::kJson:
        internal::append_json_value(out_, *static_cast<const nlohmann::json*>(v), indented_, level);
        return;
      case Kind::kEnum: append_json_string(out_, enum_text_of(type, v)); return;
      case Kind::kRecord: {
        internal::JsonObjectOut object(out_, indented_, level);
        for (const FieldInfo& field : type.record().fields) {
          const void* member = field.in(v);
          if (!written(field, member)) continue;
          object.key(field.name);
          value(field.type(), field.flags, member, level + 1);
        }
        return;
      }
      case Kind::kOptional: {
        // at() gives a null pointer for an empty optional. A filled one is written as its inner
        // value at the same level, as the wrapper does not show in JSON.
        const void* inner = type.at(v, 0);
        if (inner == nullptr) {
          out_ += "null";
        } else {
          value(type.inner(), flags, inner, level);
        }
        return;
      }
      case Kind::kList:
      case Kind::kFixedArray: {
        internal::JsonListOut list(out_, indented_, level);
        // A fixed array has its length in the type; a list has to be asked for its current size.
        const std::size_t count = type.kind == Kind::kList ? type.size(v) : type.length;
        for (std::size_t i = 0; i < count; ++i) {
          list.next();
          value(type.inner(), flags, type.at(v, i), level + 1);
        }
        return;
      }
      case Kind::kMap: {
        internal::JsonObjectOut object(out_, indented_, level);
        // The callback captures nothing and receives its surroundings through a void pointer. The
        // struct points to locals of this case, which is enough because each() is done with them
        // before the case returns.
        struct Context {
          TextWriter* writer;
          internal::JsonObjectOut* object;
          const TypeInfo* inner;
          Flags flags;
          int level;
        } context{this, &object, &type.inner(), flags, level};
        type.each(v, &context, [](void* c, const std::string& key, const void* element) {
          auto* ctx = static_cast<Context*>(c);
          ctx->object->key(key);
          ctx->writer->value(*ctx->inner, ctx->flags, element, ctx->level + 1);
        });
        return;
      }
      case Kind::kTagged: {
        const TaggedInfo& info = type.tagged();
        const std::size_t index = info.index(v);
        const void* alternative = info.active(v);
        internal::JsonObjectOut object(out_, indented_, level);
        // The tag comes first and the fields of the active alternative follow in the same object,
        // not in a nested one: a variant "text" with a field body under the tag "kind" gives
        // {"kind":"text","body":"x"}. tagged() above reads this form back.
        object.key(info.tag);
        append_json_string(out_, info.variants[index].text);
        for (const FieldInfo& field : info.variants[index].type().record().fields) {
          const void* member = field.in(alternative);
          if (!written(field, member)) continue;
          object.key(field.name);
          value(field.type(), field.flags, member, level + 1);
        }
        return;
      }
    }
  }

  // Moves the text out, so it is called once, after value().
  std::string take() { return std::move(out_); }

 private:
  static constexpr std::size_t kFirstReserve = 512;
  bool indented_;
  std::string out_;
};

// Turns NaN and infinities into a real null, as in the text output. Stored as a number they would
// still look like one to code that inspects the value.
nlohmann::json float_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// The counterpart of TextWriter::value that builds a JSON value; a change to how a kind is written
// has to be made in both. written() is shared, so both leave out the same members. The order
// differs: nlohmann::json sorts members by name, while the text keeps the order of the fields.
nlohmann::json value_of(const TypeInfo& type, Flags flags, const void* v) {
  switch (type.kind) {
    case Kind::kText: return *static_cast<const std::string*>(v);
    case Kind::kSecret: return nullptr;
    case Kind::kBool: return *static_cast<const bool*>(v);
    case Kind::kU8: return *static_cast<const std::uint8_t*>(v);
    case Kind::kU16: return *static_cast<const std::uint16_t*>(v);
    case Kind::kU32: return *static_cast<const std::uint32_t*>(v);
    case Kind::kU64: return *static_cast<const std::uint64_t*>(v);
    case Kind::kI32: return *static_cast<const std::int32_t*>(v);
    case Kind::kI64: return *static_cast<const std::int64_t*>(v);
    // A JSON value stores floats as double only. 0.1f therefore becomes 0.10000000149011612 when
    // this value is printed, where TextWriter gives 0.1.
    case Kind::kF32: return float_value(static_cast<double>(*static_cast<const float*>(v)));
    case Kind::kF64: return float_value(*static_cast<const double*>(v));
    case Kind::kInstant: return format_rfc3339(*static_cast<const WallTime*>(v), internal::json_time_form(flags));
    case Kind::kJson: return *static_cast<const nlohmann::json*>(v);
    case Kind::kEnum: return enum_text_of(type, v);
    case Kind::kRecord: {
      // Created as an object explicitly, since a default value is null and a record with all
      // members left out must still give {}.
      nlohmann::json object = nlohmann::json::object();
      for (const FieldInfo& field : type.record().fields) {
        const void* member = field.in(v);
        if (!written(field, member)) continue;
        object[field.name] = value_of(field.type(), field.flags, member);
      }
      return object;
    }
    case Kind::kOptional: {
      const void* inner = type.at(v, 0);
      return inner == nullptr ? nlohmann::json() : value_of(type.inner(), flags, inner);
    }
    case Kind::kList:
    case Kind::kFixedArray: {
      // Likewise an array from the start, so that an empty list gives [] and not null.
      nlohmann::json array = nlohmann::json::array();
      const std::size_t count = type.kind == Kind::kList ? type.size(v) : type.length;
      for (std::size_t i = 0; i < count; ++i) array.push_back(value_of(type.inner(), flags, type.at(v, i)));
      return array;
    }
    case Kind::kMap: {
      nlohmann::json object = nlohmann::json::object();
      struct Context {
        nlohmann::json* object;
        const TypeInfo* inner;
        Flags flags;
      } context{&object, &type.inner(), flags};
      type.each(v, &context, [](void* c, const std::string& key, const void* element) {
        auto* ctx = static_cast<Context*>(c);
        (*ctx->object)[key] = value_of(*ctx->inner, ctx->flags, element);
      });
      return object;
    }
    case Kind::kTagged: {
      const TaggedInfo& info = type.tagged();
      const std::size_t index = info.index(v);
      nlohmann::json object = value_of(info.variants[index].type(), flags, info.active(v));
      // The alternative has been built like any record, and the tag is added afterwards. Setting
      // it last does not affect its place, which follows from its name, but it would replace a
      // field of the same name.
      object[info.tag] = info.variants[index].text;
      return object;
    }
  }
  return nullptr;
}

}  // namespace

namespace internal {

// For callers that have already separated the tag from the other members and found the variant's
// index. The new reader counts nesting from 0, without the levels the caller has open.
Status read_tagged_members(const TypeInfo& type, std::size_t index,
                           const std::vector<std::pair<std::string, nlohmann::json>>& members, void* out,
                           ErrorValues values) {
  ValueReader reader(values);
  return reader.variant_members(type, index, members, out);
}

// elements must not contain the tag: for ["name", 1, 2] the caller passes the index of "name" and
// the list [1, 2].
Status read_tagged_elements(const TypeInfo& type, std::size_t index, const std::vector<nlohmann::json>& elements,
                            void* out, ErrorValues values) {
  ValueReader reader(values);
  return reader.variant_elements(type, index, elements, out);
}

}  // namespace internal

namespace detail {

Status read_json_value(const nlohmann::json& value, const TypeInfo& type, void* out, ErrorValues values) {
  ValueReader reader(values);
  // Flags belong to fields and the outermost value is not one, so it starts with 0; each record
  // then supplies the flags of its own fields.
  return reader.value(value, type, 0, out);
}

std::string write_json_text(const TypeInfo& type, const void* value, bool indented) {
  TextWriter writer(indented);
  // Level 0 makes the value the outermost one of the document.
  writer.value(type, 0, value, 0);
  return writer.take();
}

nlohmann::json write_json_value(const TypeInfo& type, const void* value) { return value_of(type, 0, value); }

}  // namespace detail
}  // namespace corvane::codec
