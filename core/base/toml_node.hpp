#pragma once
// Reading records from an already parsed toml++ node, for .cpp files that work with toml++
// themselves. This header includes toml++: include it from .cpp files only, never from a header.
#ifndef TOML_SHARED_LIB
#define TOML_SHARED_LIB 1
#endif
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#include <toml++/toml.h>

#include "core/base/toml_codec.hpp"

namespace corvane::codec {

// Reads the node as a value of the type, with the TOML reading rules; `key_path` names the node in
// error texts ("hub", "printers[1]"; empty for the root table).
Status read_toml_node(const toml::node& node, std::string_view key_path, const TypeInfo& type, void* out,
                      const Sealer* sealer, std::vector<UnopenedSecret>* unopened = nullptr);

template <class T>
Result<T> read_toml_node(const toml::node& node, std::string_view key_path = {}, const Sealer* sealer = nullptr,
                         std::vector<UnopenedSecret>* unopened = nullptr) {
  T value{};
  if (auto status = read_toml_node(node, key_path, type_of<T>(), &value, sealer, unopened); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return value;
}

}  // namespace corvane::codec
