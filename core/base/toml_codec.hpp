#pragma once
// TOML records (config.toml, bindings.toml) over the same descriptors as JSON (record_codec.hpp).
//
// Reading (toml++ underneath): keys are matched exactly and taken in file order, so the first bad
// value in the file is the one reported; unknown keys are skipped; absent keys keep their defaults;
// a record may also be given as an array of its values (array form); float fields take integers; a
// TOML date-time where a record is expected reads like an empty table; an enumeration is a string
// or a table whose only key is the text (with an empty table or array as value). Errors read like
//   invalid value: integer `70000`, expected u16 for key `printers[1].port` at line 4 column 8
// Writing (our own writer, since toml++ sorts keys): keys in declaration order; a table's plain
// keys first, then its sub-tables and arrays of tables, each with full dotted headers; arrays of two
// or more plain values one element per line; absent optionals never written; the text ends with a
// line feed. A u64 above the i64 range, a JSON null or a secret without a sealer fails the write.
//
//   auto config = codec::read_toml<HubConfig>(text, &sealer);
//   auto text = codec::write_toml(config, &sealer);
//   auto doc = codec::TomlDocument::parse(text);           // parse once, read parts
//   auto hiprec = doc->read_at<HiprecSection>("dimensioning.hiprec");
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/record_codec.hpp"

namespace corvane::codec {

// Seals the secrets a TOML file holds (SecretText fields) and opens them again.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // Whether a stored text is in sealed form; any other text is taken as an old plain value.
  virtual bool is_sealed(std::string_view stored) const = 0;
  virtual Result<std::string> seal(std::string_view plain) const = 0;
  virtual Result<std::string> unseal(std::string_view sealed) const = 0;
};

// A sealed text the sealer could not open while reading: kept as it is and read as missing. The
// reader hands these to its caller (which owns the log line); `cause` is the sealer's error text,
// never the value.
struct UnopenedSecret {
  std::string path;  // dotted key path, e.g. "hub.token_hash"
  std::string cause;
};

namespace detail {
Status read_toml_text(std::string_view text, const TypeInfo& type, void* out, const Sealer* sealer,
                      std::vector<UnopenedSecret>* unopened);
Result<std::string> write_toml_text(const TypeInfo& type, const void* value, const Sealer* sealer);
}  // namespace detail

// One value of a parsed document as it stands in the file, for lenient readers that judge single
// keys themselves (a value of an unexpected type is theirs to refuse, not an error of the document).
struct TomlValue {
  enum class Type : std::uint8_t { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kTable };
  Type type = Type::kString;
  std::string text;          // kString
  std::int64_t integer = 0;  // kInteger
  bool boolean = false;      // kBoolean
  // The value written inline by our TOML writer: `"5"`, `-1`, `5.0`, `true`, `[1, 2]`, `{ a = 1 }`.
  std::string notation;
};

// A parsed TOML document; parts of it can be read as records. Copies share the parsed tree.
class TomlDocument {
 public:
  // Syntax errors read "<what> at line L column C".
  static Result<TomlDocument> parse(std::string_view text);

  // The whole document (its root table) as T.
  template <class T>
  Result<T> read(const Sealer* sealer = nullptr, std::vector<UnopenedSecret>* unopened = nullptr) const {
    T value{};
    if (auto status = read_node({}, type_of<T>(), &value, sealer, unopened); !status)
      return std::unexpected(status.error());
    return value;
  }

  // The value under a dotted key path ("dimensioning.hiprec", "printers[1]"); none when absent.
  template <class T>
  Result<std::optional<T>> read_at_for_tests(std::string_view path, const Sealer* sealer = nullptr,
                                             std::vector<UnopenedSecret>* unopened = nullptr) const {
    if (!contains(path)) return std::optional<T>();
    T value{};
    if (auto status = read_node(path, type_of<T>(), &value, sealer, unopened); !status)
      return std::unexpected(status.error());
    return std::optional<T>(std::move(value));
  }

  bool contains(std::string_view path) const;

  // The value of one key of the root table (the key as it is, not a dotted path); none when absent.
  std::optional<TomlValue> root_value(std::string_view key) const;

  struct Tree;

 private:
  Status read_node(std::string_view path, const TypeInfo& type, void* out, const Sealer* sealer,
                   std::vector<UnopenedSecret>* unopened) const;
  std::shared_ptr<const Tree> tree_;
};

// A whole TOML document as T (a record or a map). Sealed texts the sealer cannot open are appended
// to `unopened` when given.
template <class T>
Result<T> read_toml(std::string_view text, const Sealer* sealer = nullptr,
                    std::vector<UnopenedSecret>* unopened = nullptr) {
  T value{};
  if (auto status = detail::read_toml_text(text, type_of<T>(), &value, sealer, unopened); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return value;
}

// T (a record or a map) as a TOML document.
template <class T>
Result<std::string> write_toml(const T& value, const Sealer* sealer = nullptr) {
  return detail::write_toml_text(type_of<T>(), &value, sealer);
}

}  // namespace corvane::codec
