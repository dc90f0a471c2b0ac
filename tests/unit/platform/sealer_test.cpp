/*
 * Seals and opens secrets through SecretSealer with real key files in temporary folders, checking
 * both the returned text and what is left on disk. The first seal makes the key file together with
 * its folder; later seals and other sealers of the same path must reuse it, and unseal must not
 * make one. Failures must leave an existing key file as it is and keep the secret out of the error
 * text. The path test changes HOME and XDG_DATA_HOME for the process, so its ScopedEnv objects
 * have to outlive the checks.
 */
#include "core/platform/sealer.hpp"

#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "tests/support/test_support.hpp"

using corvane::platform::default_sealer_key_path;
using corvane::platform::SecretSealer;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// The mask drops the file type bits, so a plain 0600 file compares equal to 0600. A failed stat is
// recorded without stopping the test, and the zeroed struct then yields mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace

TEST(SecretSealer, KeyPathFollowsXdgDataHome) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  struct Case {
    const char* xdg;
    fs::path expected;
  };
  // An unset, empty or relative XDG_DATA_HOME falls back to .local/share below HOME; the XDG rules
  // accept absolute paths only.
  const std::vector<Case> cases = {
      {"/srv/data", "/srv/data/QuilloryHub/secret.key"},
      {nullptr, dir / "home/.local/share/QuilloryHub/secret.key"},
      {"", dir / "home/.local/share/QuilloryHub/secret.key"},
      {"relative/data", dir / "home/.local/share/QuilloryHub/secret.key"},
  };
  ScopedEnv home_env("HOME", home.c_str());
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto path = default_sealer_key_path();
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").c_str());
  EXPECT_EQ(SecretSealer::for_current_user().key_file(), dir / "xdg/QuilloryHub/secret.key");
}

TEST(SecretSealer, SealsAndOpensWithAKeyMadeOnce) {
  TempDir dir;
  const fs::path key_file = dir / "data/QuilloryHub/secret.key";
  SecretSealer sealer(key_file);
  // Constructing a sealer must not create the key; the first seal in the loop does.
  EXPECT_FALSE(fs::exists(key_file));

  for (const std::string& plain :
       {std::string("rtsp-pa$$ word"), std::string(), std::string("密码\n\"x\""), std::string(4096, 'k')}) {
    auto sealed = sealer.seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().text;
    ASSERT_TRUE(sealed->starts_with("sealed:v1:"));
    EXPECT_TRUE(sealer.is_sealed(*sealed));
    // Every string contains the empty one, so this check would fail for the empty secret.
    if (!plain.empty()) EXPECT_THAT(*sealed, Not(HasSubstr(plain)));
    // The prefix "sealed:v1:" is 10 characters long and the rest is base64 of the box. An empty
    // secret still gives 24 + 16 = 40 bytes, the 4096-byte one 4136.
    auto box = corvane::base64_decode(std::string_view(*sealed).substr(10));
    ASSERT_TRUE(box) << box.error().text;
    EXPECT_EQ(box->size(), 24 + 16 + plain.size());  // nonce, tag, ciphertext
    auto opened = sealer.unseal(*sealed);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time.
  EXPECT_NE(*sealer.seal("same"), *sealer.seal("same"));

  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  const std::string key = read_file(key_file);
  EXPECT_EQ(key.size(), 32u);
  // The key is never made again, also not by another sealer of the same file.
  auto later = SecretSealer(key_file).seal("x");
  ASSERT_TRUE(later);
  EXPECT_EQ(read_file(key_file), key);
  // The first sealer opens what the second one sealed, so both really work with the same key.
  EXPECT_EQ(*sealer.unseal(*later), "x");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key_file.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST(SecretSealer, OpeningNeverMakesAKey) {
  TempDir dir;
  SecretSealer maker(dir / "a/secret.key");
  const std::string sealed = *maker.seal("pw");
  SecretSealer other(dir / "b/secret.key");
  auto opened = other.unseal(sealed);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().text, HasSubstr("does not exist"));
  // Not even the parent folder may appear: a newly made key could not open text sealed under
  // another one.
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(SecretSealer, RefusesWhatItCannotOpen) {
  TempDir dir;
  SecretSealer sealer(dir / "a/secret.key");
  SecretSealer other(dir / "b/secret.key");
  const std::string sealed = *sealer.seal("password-1");
  std::string tampered = sealed;
  // Changes one character for certain: 'A' becomes 'B', anything else becomes 'A'. The box is 24 +
  // 16 + 10 = 50 bytes, which leaves two bytes for the last base64 group. With padding the text
  // ends in one '=', and the third character from the end carries six real bits, so the decoded
  // bytes differ as well.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    const SecretSealer* sealer;
    std::string text;
  };
  // In order: a sealer that has made no key yet, a changed box, text that is not base64, a box of
  // 39 bytes (one less than nonce and tag need), no box at all, and text without the prefix.
  const std::vector<Case> cases = {
      {&other, sealed},
      {&sealer, tampered},
      {&sealer, "sealed:v1:not base64!"},
      {&sealer, "sealed:v1:" + corvane::base64_encode(std::string(39, 'x'))},
      {&sealer, "sealed:v1:"},
      {&sealer, "password-1"},
  };
  for (const auto& c : cases) {
    auto opened = c.sealer->unseal(c.text);
    ASSERT_FALSE(opened) << c.text;
    // The last row passes the plain password itself, so an error that quoted its input would
    // reveal it.
    EXPECT_THAT(opened.error().text, Not(HasSubstr("password-1")));
  }
  EXPECT_FALSE(sealer.is_sealed("password-1"));
  EXPECT_FALSE(sealer.is_sealed("Sealed:v1:abc"));
  EXPECT_FALSE(sealer.is_sealed("sealed:v2:abc"));
  // The prefix alone decides: this text counts as sealed although unseal refused it above.
  EXPECT_TRUE(sealer.is_sealed("sealed:v1:"));
}

TEST(SecretSealer, ABadKeyFileIsNeverReplaced) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // A key is 32 bytes, so 31 and 33 miss it by one on either side. The unreadable file added below
  // has the right length, so only its permissions can make it fail.
  const std::vector<Case> cases = {
      {"short", std::string(31, 'k')}, {"long", std::string(33, 'k')}, {"empty", ""}, {"folder", ""}};
  std::vector<Case> all = cases;
  if (::geteuid() != 0) all.push_back({"unreadable", std::string(32, 'k')});  // root reads any file
  for (const auto& c : all) {
    const fs::path key_file = dir / c.name / "secret.key";
    fs::create_directories(key_file.parent_path());
    const bool folder = std::string_view(c.name) == "folder";
    if (folder) {
      fs::create_directory(key_file);
    } else {
      write_file(key_file, c.content);
      if (std::string_view(c.name) == "unreadable") fs::permissions(key_file, fs::perms::none);
    }
    SecretSealer sealer(key_file);
    auto sealed = sealer.seal("top-secret");
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_THAT(sealed.error().text, HasSubstr(key_file.string()));
    EXPECT_THAT(sealed.error().text, Not(HasSubstr("top-secret")));
    // 60 bytes exceed the 40 of nonce and tag, so the box is not refused for being too short.
    EXPECT_FALSE(sealer.unseal("sealed:v1:" + corvane::base64_encode(std::string(60, 'x'))));
    if (folder) {
      EXPECT_TRUE(fs::is_directory(key_file));
      EXPECT_TRUE(fs::is_empty(key_file));
    } else {
      EXPECT_EQ(read_file(key_file), c.content) << c.name;
    }
  }
}

TEST(SecretSealer, ConcurrentFirstSealsShareOneKey) {
  TempDir dir;
  const fs::path key_file = dir / "data/QuilloryHub/secret.key";
  // Sized before the threads start and not resized while they run, so each thread can write its
  // own element without a lock.
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&sealed, &key_file, i] {
      auto text = SecretSealer(key_file).seal("pw-" + std::to_string(i));
      // A failed seal leaves the element empty, and the unseal loop on the main thread then stops
      // on it.
      if (text) sealed[i] = *text;
    });
  }
  for (auto& thread : threads) thread.join();
  // Works with the key that ended up on disk. Had two threads sealed with different keys, the
  // texts under the lost one would fail to open here.
  SecretSealer sealer(key_file);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto opened = sealer.unseal(sealed[i]);
    ASSERT_TRUE(opened) << i << ": " << opened.error().text;
    EXPECT_EQ(*opened, "pw-" + std::to_string(i));
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key_file.parent_path())) ++files;
  // Threads that did not get to make the key must have cleaned up too: only the key file remains.
  EXPECT_EQ(files, 1u);
}
