#pragma once
// A tiny hub package for the update service's tests, built by the real dpkg-deb (never installed),
// and the trusted comment its release signature carries. Throws std::runtime_error on failure.
#include <filesystem>
#include <string>

namespace corvane::testing {

// Builds <dir>/<name> holding a package "quillory-corvane" of `version`.
std::filesystem::path build_hub_package(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& version = "1.4.2");

// "corvane-release version=<v> channel=<c> expires=<unix seconds>"
std::string release_comment(const std::string& version, const std::string& channel,
                            long long expires = 1'900'000'000);

}  // namespace corvane::testing
