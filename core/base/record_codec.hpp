#pragma once
// Record codecs: a record is a plain struct plus one descriptor that lists its fields once, in
// declaration order. One generic reader and writer per format serve every record:
//   JSON text in    read_json<T>(text)            exact error texts with " at line L column C"
//   JSON value in   from_json_value<T>(value)     the same texts without a position
//   JSON out        write_json(r) (compact), write_json_indented(r), to_json_value(r) (members by name)
//   TOML in / out   read_toml<T>(text, sealer), write_toml(r, sealer), TomlDocument (toml_codec.hpp)
// The same calls take any supported type at the top level (a list, a map, an enumeration...).
//
// Declaring a record (header):
//   struct PrinterSnapshot {
//     std::string name;
//     std::optional<std::string> model;
//     std::uint32_t dpi = 203;                  // member initialisers are the field defaults
//     std::vector<PaperSize> papers;
//   };
//   const codec::RecordInfo& describe(codec::Tag<PrinterSnapshot>);
// and its source file, one line per field:
//   const codec::RecordInfo& describe(codec::Tag<PrinterSnapshot>) {
//     static const codec::RecordInfo info = codec::record<PrinterSnapshot>("PrinterSnapshot")
//         .field("name", &PrinterSnapshot::name)                        // required
//         .field("model", &PrinterSnapshot::model, codec::kOmitAbsent)  // optional, left out when absent
//         .field("dpi", &PrinterSnapshot::dpi, codec::kDefault)         // absent: keeps 203
//         .field("papers", &PrinterSnapshot::papers, codec::kDefault | codec::kOmitEmpty);
//     return info;
//   }
// `describe` lives in the record's own namespace; the codec finds it by argument-dependent lookup.
// A record whose fields all have defaults (most TOML sections) says so once:
//   codec::record<HubSection>("HubSection", codec::kDefault)   // a field may still say kRequired
// An enumeration:
//   enum class BindingKind { kWeb, kStandalone };
//   const codec::EnumInfo& describe(codec::Tag<BindingKind>);   // header
//   const codec::EnumInfo& describe(codec::Tag<BindingKind>) {  // source
//     static const codec::EnumInfo info = codec::enumeration<BindingKind>(
//         "BindingKind", {{BindingKind::kWeb, "web"}, {BindingKind::kStandalone, "standalone"}});
//     return info;
//   }
// An internally tagged enumeration: a std::variant of described records, one per variant (a record
// without fields for a variant without members), stored as an object whose member `kind` (any
// name) names the variant beside the variant's own members, or as an array: tag, then the members.
//   struct EdgeBox { std::string hub_id; };      // record name "DeviceOwner::EdgeBox"
//   struct CloudDirect {};                       // record name "DeviceOwner::CloudDirect"
//   using DeviceOwner = std::variant<EdgeBox, CloudDirect>;
//   const codec::TaggedInfo& describe(codec::Tag<DeviceOwner>);   // in the alternatives' namespace
//   const codec::TaggedInfo& describe(codec::Tag<DeviceOwner>) {
//     static const codec::TaggedInfo info =
//         codec::tagged<DeviceOwner>("DeviceOwner", "kind", {"edge_box", "cloud_direct"});
//     return info;
//   }
//
// Field kinds follow the member type: std::string (text), bool, std::uint8_t..std::uint64_t, std::int32_t,
// std::int64_t, float, double, WallTime (RFC 3339 text), SecretText, nlohmann::json (any JSON value),
// described enumerations, records and tagged enumerations, std::optional<X>, std::vector<X>, std::array<number, N> (the
// first N elements are kept, fewer fail) and std::map<std::string, X>.
// A SecretText reads from a JSON string but JSON writers write it as null: its value only leaves
// through the TOML writer, sealed (toml_codec.hpp); wire secrets are plain std::string fields.
// Presence: a field is required unless it is a std::optional (absent or null: no value) or has
// kDefault (absent, or missing at the end of the array form: the value of a default-constructed
// record). An optional field in the array form must still be given (maybe null) unless kDefault.
// Reading a nested record starts from that record's own default value, so a parent may default a
// nested record differently (its member initialiser) from what an empty table reads as.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.hpp"
#include "core/base/result.hpp"
#include "core/base/secret_text.hpp"
#include "core/base/text.hpp"

namespace corvane::codec {

// How a reader's error texts show a value it could not take. kQuoted: the record conventions' texts
// (`invalid type: string "abc", expected u32`, "unknown variant `x`, expected ..."). kKindOnly, for
// text from outside that may carry a secret: the value's kind and the position only ("invalid type:
// string, expected u32", "unknown variant, expected ...").
enum class ErrorValues : std::uint8_t { kQuoted, kKindOnly };

using Flags = std::uint32_t;
// Presence.
inline constexpr Flags kDefault = 1u << 0;   // absent: keeps the record's default value
inline constexpr Flags kRequired = 1u << 1;  // cancels a record-wide kDefault
// Writers. An absent optional is written as JSON null unless left out; TOML never writes it.
inline constexpr Flags kOmitAbsent = 1u << 2;  // leave an absent optional out
inline constexpr Flags kOmitEmpty = 1u << 3;   // leave out an empty text, list or map, or an absent optional
inline constexpr Flags kMemoryOnly = 1u << 4;  // never read or written (not part of the array form either)
// Value details.
inline constexpr Flags kUsize = 1u << 5;       // unsigned size: error texts say "usize"
inline constexpr Flags kTimeOffset = 1u << 6;  // JSON time text ends "+00:00" (digits as needed)
inline constexpr Flags kTimeMillis = 1u << 7;  // JSON time text ends "Z" with exactly 3 digits
// Default JSON time text: "Z" with 0, 3, 6 or 9 fraction digits as needed (TOML always uses it).

template <class T>
struct Tag {};

enum class Kind : std::uint8_t {
  kText,
  kBool,
  kU8,
  kU16,
  kU32,
  kU64,
  kI32,
  kI64,
  kF32,
  kF64,
  kInstant,
  kSecret,
  kJson,
  kEnum,
  kRecord,
  kOptional,
  kList,
  kFixedArray,
  kMap,
  kTagged,
};

struct RecordInfo;
struct EnumInfo;
struct TaggedInfo;

// Type-erased operations on one value type; the readers and writers walk these.
struct TypeInfo {
  Kind kind;
  const TypeInfo& (*inner)() = nullptr;                   // optional, list, fixed array, map
  const RecordInfo& (*record)() = nullptr;                // record
  const EnumInfo& (*enumeration)() = nullptr;             // enumeration
  std::size_t length = 0;                                 // fixed array
  std::size_t (*size)(const void*) = nullptr;             // list, map
  const void* (*at)(const void*, std::size_t) = nullptr;  // list, fixed array; optional: value or null
  void* (*at_mut)(void*, std::size_t) = nullptr;          // fixed array
  void* (*add)(void*) = nullptr;                          // list: new last element; optional: new value
  void (*reset)(void*) = nullptr;                         // empty / absent / record default
  void* (*insert)(void*, std::string&&) = nullptr;        // map: fresh value under a key
  void (*each)(const void*, void*, void (*)(void*, const std::string&, const void*)) = nullptr;  // map
  std::int64_t (*get_enum)(const void*) = nullptr;
  void (*set_enum)(void*, std::int64_t) = nullptr;
  const TaggedInfo& (*tagged)() = nullptr;  // tagged enumeration
};

struct FieldInfo {
  std::string name;
  std::vector<std::string> aliases;  // further names accepted by the readers
  const TypeInfo& (*type)();
  std::function<void*(void*)> member;
  Flags flags = 0;

  void* in(void* record) const { return member(record); }
  const void* in(const void* record) const { return member(const_cast<void*>(record)); }
  bool has_default() const { return (flags & kDefault) != 0; }
  bool memory_only() const { return (flags & kMemoryOnly) != 0; }
};

struct RecordInfo {
  std::string name;
  std::vector<FieldInfo> fields;  // declaration order, memory-only fields included

  // Fields that are read and written (the array form's positions).
  std::size_t wire_count() const;
};

struct EnumInfo {
  std::string name;
  std::vector<std::pair<std::int64_t, std::string>> variants;  // error texts list them in this order

  const std::string* text_of(std::int64_t value) const;
  std::optional<std::int64_t> value_of(std::string_view text) const;
};

// An internally tagged enumeration over a std::variant; see the usage comment at the top.
struct TaggedInfo {
  struct Variant {
    std::string text;           // the tag's value
    const TypeInfo& (*type)();  // the variant's record
  };
  std::string name;               // error texts: "internally tagged enum <name>"
  std::string tag;                // the tag member's name
  std::vector<Variant> variants;  // alternative order; error texts list them in this order
  std::size_t (*index)(const void*) = nullptr;
  const void* (*active)(const void*) = nullptr;    // the held alternative
  void* (*emplace)(void*, std::size_t) = nullptr;  // a fresh alternative at that index

  // Index of the variant with this tag text, or npos.
  std::size_t find(std::string_view text) const;
};

template <class T>
const TypeInfo& type_of();

template <class R>
class Record : public RecordInfo {
 public:
  explicit Record(std::string record_name, Flags record_flags = 0) : defaults_(record_flags) {
    name = std::move(record_name);
  }

  template <class M>
  Record& field(std::string field_name, M R::* member_ptr, Flags field_flags = 0) {
    Flags all = field_flags | defaults_;
    if (field_flags & kRequired) all &= ~kDefault;
    fields.push_back(FieldInfo{std::move(field_name),
                               {},
                               &type_of<M>,
                               [member_ptr](void* record) -> void* { return &(static_cast<R*>(record)->*member_ptr); },
                               all});
    return *this;
  }

  // A second name the readers accept for the field declared last.
  Record& alias(std::string other_name) {
    fields.back().aliases.push_back(std::move(other_name));
    return *this;
  }

 private:
  Flags defaults_;
};

template <class R>
Record<R> record(std::string name, Flags record_flags = 0) {
  return Record<R>(std::move(name), record_flags);
}

template <class E>
EnumInfo enumeration(std::string name, std::initializer_list<std::pair<E, const char*>> variants) {
  EnumInfo info{std::move(name), {}};
  for (const auto& [value, text] : variants) info.variants.emplace_back(static_cast<std::int64_t>(value), text);
  return info;
}

namespace detail {
template <class V>
struct VariantOps;
template <class... A>
struct VariantOps<std::variant<A...>> {
  using V = std::variant<A...>;
  static std::size_t index(const void* p) { return static_cast<const V*>(p)->index(); }
  static const void* active(const void* p) {
    return std::visit([](const auto& alternative) -> const void* { return &alternative; }, *static_cast<const V*>(p));
  }
  template <std::size_t... I>
  static void* emplace_at(V& v, std::size_t i, std::index_sequence<I...>) {
    void* out = nullptr;
    ((i == I ? (out = &v.template emplace<I>(), 0) : 0), ...);
    return out;
  }
  static void* emplace(void* p, std::size_t i) {
    return emplace_at(*static_cast<V*>(p), i, std::index_sequence_for<A...>{});
  }
  static std::vector<const TypeInfo& (*)()> types() { return {&type_of<A>...}; }
};
}  // namespace detail

// `texts`: the tag value of each alternative, in alternative order.
template <class V>
TaggedInfo tagged(std::string name, std::string tag, const char* const (&texts)[std::variant_size_v<V>]) {
  using Ops = detail::VariantOps<V>;
  TaggedInfo info{std::move(name), std::move(tag), {}, &Ops::index, &Ops::active, &Ops::emplace};
  const auto types = Ops::types();
  for (std::size_t i = 0; i < types.size(); ++i) info.variants.push_back({texts[i], types[i]});
  return info;
}

template <class T>
concept DescribedRecord = std::is_class_v<T> && requires {
  { describe(Tag<T>{}) } -> std::same_as<const RecordInfo&>;
};
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires {
  { describe(Tag<T>{}) } -> std::same_as<const EnumInfo&>;
};

template <class T>
concept DescribedTagged = requires {
  { describe(Tag<T>{}) } -> std::same_as<const TaggedInfo&>;
};

// The text of an enumeration value.
template <DescribedEnum E>
std::string_view enum_text(E value) {
  const std::string* text = describe(Tag<E>{}).text_of(static_cast<std::int64_t>(value));
  return text ? std::string_view(*text) : std::string_view();
}

// ---- type table ----

template <class T, class = void>
struct TypeOf;  // a member type without a specialisation is not a supported field kind

template <class T>
const TypeInfo& type_of() {
  return TypeOf<T>::info;
}

#define CORVANE_CODEC_SCALAR(type, kind_name)                \
  template <>                                                \
  struct TypeOf<type> {                                      \
    static constexpr TypeInfo info{.kind = Kind::kind_name}; \
  }
CORVANE_CODEC_SCALAR(std::string, kText);
CORVANE_CODEC_SCALAR(bool, kBool);
CORVANE_CODEC_SCALAR(std::uint8_t, kU8);
CORVANE_CODEC_SCALAR(std::uint16_t, kU16);
CORVANE_CODEC_SCALAR(std::uint32_t, kU32);
CORVANE_CODEC_SCALAR(std::uint64_t, kU64);
CORVANE_CODEC_SCALAR(std::int32_t, kI32);
CORVANE_CODEC_SCALAR(std::int64_t, kI64);
CORVANE_CODEC_SCALAR(float, kF32);
CORVANE_CODEC_SCALAR(double, kF64);
CORVANE_CODEC_SCALAR(WallTime, kInstant);
CORVANE_CODEC_SCALAR(SecretText, kSecret);
CORVANE_CODEC_SCALAR(nlohmann::json, kJson);
#undef CORVANE_CODEC_SCALAR
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "std::size_t fields are u64 (kUsize for the texts)");

template <DescribedRecord T>
struct TypeOf<T> {
  static constexpr TypeInfo info{
      .kind = Kind::kRecord,
      .record = []() -> const RecordInfo& { return describe(Tag<T>{}); },
      .reset = [](void* p) { *static_cast<T*>(p) = T{}; },
  };
};

template <DescribedEnum T>
struct TypeOf<T> {
  static constexpr TypeInfo info{
      .kind = Kind::kEnum,
      .enumeration = []() -> const EnumInfo& { return describe(Tag<T>{}); },
      .get_enum = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const T*>(p)); },
      .set_enum = [](void* p, std::int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); },
  };
};

template <DescribedTagged T>
struct TypeOf<T> {
  static constexpr TypeInfo info{
      .kind = Kind::kTagged,
      .reset = [](void* p) { *static_cast<T*>(p) = T{}; },
      .tagged = []() -> const TaggedInfo& { return describe(Tag<T>{}); },
  };
};

template <class T>
struct TypeOf<std::optional<T>> {
  using O = std::optional<T>;
  static constexpr TypeInfo info{
      .kind = Kind::kOptional,
      .inner = &type_of<T>,
      .at = [](const void* p, std::size_t) -> const void* {
        const auto& o = *static_cast<const O*>(p);
        return o ? &*o : nullptr;
      },
      .add = [](void* p) -> void* { return &static_cast<O*>(p)->emplace(); },
      .reset = [](void* p) { static_cast<O*>(p)->reset(); },
  };
};

template <class T>
struct TypeOf<std::vector<T>> {
  using V = std::vector<T>;
  static constexpr TypeInfo info{
      .kind = Kind::kList,
      .inner = &type_of<T>,
      .size = [](const void* p) { return static_cast<const V*>(p)->size(); },
      .at = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; },
      .add = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); },
      .reset = [](void* p) { static_cast<V*>(p)->clear(); },
  };
};

template <class T, std::size_t N>
  requires std::is_arithmetic_v<T>
struct TypeOf<std::array<T, N>> {
  using A = std::array<T, N>;
  static constexpr TypeInfo info{
      .kind = Kind::kFixedArray,
      .inner = &type_of<T>,
      .length = N,
      .at = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const A*>(p))[i]; },
      .at_mut = [](void* p, std::size_t i) -> void* { return &(*static_cast<A*>(p))[i]; },
  };
};

template <class T>
struct TypeOf<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static constexpr TypeInfo info{
      .kind = Kind::kMap,
      .inner = &type_of<T>,
      .size = [](const void* p) { return static_cast<const M*>(p)->size(); },
      .reset = [](void* p) { static_cast<M*>(p)->clear(); },
      .insert = [](void* p, std::string&& key) -> void* {
        T& slot = (*static_cast<M*>(p))[std::move(key)];
        slot = T{};
        return &slot;
      },
      .each =
          [](const void* p, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
            for (const auto& [key, value] : *static_cast<const M*>(p)) fn(ctx, key, &value);
          },
  };
};

// ---- engines (non-template, in the .cpp files) ----
namespace detail {
Status read_json_text(std::string_view text, const TypeInfo& type, void* out, ErrorValues values);
Status read_json_value(const nlohmann::json& value, const TypeInfo& type, void* out, ErrorValues values);
std::string write_json_text(const TypeInfo& type, const void* value, bool indented);
nlohmann::json write_json_value(const TypeInfo& type, const void* value);
}  // namespace detail

// JSON text (a whole document; whitespace around it allowed) to a value.
template <class T>
Result<T> read_json(std::string_view text, ErrorValues values = ErrorValues::kQuoted) {
  T value{};
  if (auto status = detail::read_json_text(text, type_of<T>(), &value, values); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return value;
}

// An already parsed JSON value to a value; errors carry no position.
template <class T>
Result<T> from_json_value(const nlohmann::json& json, ErrorValues values = ErrorValues::kQuoted) {
  T value{};
  if (auto status = detail::read_json_value(json, type_of<T>(), &value, values); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return value;
}

// Compact JSON text, members in declaration order. Never fails.
template <class T>
std::string write_json(const T& value) {
  return detail::write_json_text(type_of<T>(), &value, false);
}

// Indented JSON text (two spaces per level, no final line feed). Never fails.
template <class T>
std::string write_json_indented(const T& value) {
  return detail::write_json_text(type_of<T>(), &value, true);
}

// A JSON value (objects ordered by member name; f32 widened; non-finite floats null).
// The caller includes <nlohmann/json.hpp>; the return type stays dependent so that this header
// compiles without it.
template <class T, class Json = nlohmann::json>
Json to_json_value(const T& value) {
  return detail::write_json_value(type_of<T>(), &value);
}

// The records of a JSON-lines text: blank lines are skipped, and a line that does not read (a torn
// write, a bad byte) is dropped alone.
template <class T>
std::vector<T> read_json_lines(std::string_view text) {
  std::vector<T> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim_json_space(line).empty()) continue;
    if (auto record = read_json<T>(line)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace corvane::codec
