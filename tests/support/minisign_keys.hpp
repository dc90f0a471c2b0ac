#pragma once
// Package signing keys made by Debian's minisign for the tests, and signatures with a trusted
// comment. Throws std::runtime_error when minisign fails.
#include <filesystem>
#include <string>

namespace corvane::testing {

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string wrapped;  // the build-setting form: base64 of the public key file
};

// A key pair without a password in `dir`, as <name>.pub and <name>.key.
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// Signs `package` into its ".sig" sibling (legacy: the older non-prehashed form); returns its path.
std::filesystem::path minisign_sign(const std::filesystem::path& package, const std::string& comment,
                                    const MinisignKey& key, bool legacy = false);

}  // namespace corvane::testing
