#include "core/platform/sealer.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/base64.hpp"
#include "core/base/random.hpp"
#include "core/base/unique_fd.hpp"

namespace corvane::platform {
namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
static_assert(kKeySize == 32);

// Key bytes wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

Status ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return fail("libsodium could not be initialised");
  return ok();
}

Status no_place(const std::filesystem::path& key_file) {
  if (key_file.empty()) return fail("no folder for the sealing key file (neither XDG_DATA_HOME nor a home folder)");
  return ok();
}

enum class KeyState { kLoaded, kMissing };

// Reads the key file; kMissing only when it does not exist at all.
Result<KeyState> load_key(const std::filesystem::path& path, Key& key) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return KeyState::kMissing;
    return failf("cannot read the sealing key file {}: {}", path.string(), errno_text(errno));
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    return failf("cannot read the sealing key file {}: {}", path.string(), errno_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return failf("the sealing key file {} is not a regular file", path.string());
  if (static_cast<std::size_t>(info.st_size) != kKeySize) {
    return failf("the sealing key file {} holds {} bytes instead of {}", path.string(), info.st_size, kKeySize);
  }
  std::size_t done = 0;
  while (done < kKeySize) {
    const ssize_t got = ::read(fd.get(), key.bytes.data() + done, kKeySize - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failf("cannot read the sealing key file {}: {}", path.string(), errno_text(errno));
    if (got == 0) return failf("the sealing key file {} ended early", path.string());
    done += static_cast<std::size_t>(got);
  }
  return KeyState::kLoaded;
}

Status write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(errno_text(errno));
    done += static_cast<std::size_t>(put);
  }
  return ok();
}

// Makes a new key file. It is written whole to a private temporary sibling and then linked into
// place, which fails when the name exists: a torn key file is never seen, and a key made by
// another process at the same time wins over ours.
Status create_key(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return failf("cannot create the folder {}: {}", folder.parent_path().string(), error.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failf("cannot create the folder {}: {}", folder.string(), errno_text(errno));
  }
  ::chmod(folder.c_str(), 0700);  // our own folder; the key file is 0600 in any case

  const std::filesystem::path temp = folder / fmt::format(".{}.{}.tmp", path.filename().string(), random_token(8));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return failf("cannot create the sealing key file {}: {}", path.string(), errno_text(errno));
  Status written = [&]() -> Status {
    if (::fchmod(fd.get(), 0600) != 0) return fail(errno_text(errno));
    Key key;
    random_fill(key.bytes.data(), key.bytes.size());
    if (auto s = write_all(fd.get(), key.bytes.data(), key.bytes.size()); !s) return s;
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    if (::close(fd.release()) != 0) return fail(errno_text(errno));
    if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) return fail(errno_text(errno));
    return ok();
  }();
  ::unlink(temp.c_str());
  if (!written) return failf("cannot create the sealing key file {}: {}", path.string(), written.error().text);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return ok();
}

}  // namespace

Result<std::filesystem::path> default_sealer_key_path() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else {
    std::filesystem::path home;
    if (const char* env_home = std::getenv("HOME"); env_home != nullptr && env_home[0] == '/') {
      home = env_home;
    } else if (const struct passwd* entry = ::getpwuid(::getuid());
               entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
      home = entry->pw_dir;
    } else {
      return fail("no folder for the sealing key file (neither XDG_DATA_HOME nor a home folder)");
    }
    base = home / ".local" / "share";
  }
  return base / "QuilloryHub" / "secret.key";
}

SecretSealer::SecretSealer(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

SecretSealer SecretSealer::for_current_user() {
  auto path = default_sealer_key_path();
  return SecretSealer(path ? *path : std::filesystem::path());
}

bool SecretSealer::is_sealed(std::string_view stored) const { return stored.starts_with(kSealedPrefix); }

Result<std::string> SecretSealer::seal(std::string_view plain) const {
  if (auto s = ensure_sodium(); !s) return std::unexpected(s.error());
  if (auto s = no_place(key_file_); !s) return std::unexpected(s.error());
  Key key;
  auto state = load_key(key_file_, key);
  if (!state) return std::unexpected(state.error());
  if (*state == KeyState::kMissing) {
    if (auto s = create_key(key_file_); !s) return std::unexpected(s.error());
    state = load_key(key_file_, key);
    if (!state) return std::unexpected(state.error());
    if (*state == KeyState::kMissing) return failf("the sealing key file {} vanished", key_file_.string());
  }
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key.bytes.data());
  return std::string(kSealedPrefix) + base64_encode(box);
}

Result<std::string> SecretSealer::unseal(std::string_view sealed) const {
  if (!is_sealed(sealed)) return fail("not a sealed value");
  auto box = base64_decode(sealed.substr(kSealedPrefix.size()));
  if (!box) return fail("the sealed value is not valid Base64");
  if (box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return fail("the sealed value is too short");
  if (auto s = ensure_sodium(); !s) return std::unexpected(s.error());
  if (auto s = no_place(key_file_); !s) return std::unexpected(s.error());
  Key key;
  auto state = load_key(key_file_, key);
  if (!state) return std::unexpected(state.error());
  if (*state == KeyState::kMissing) return failf("the sealing key file {} does not exist", key_file_.string());
  const auto* nonce = reinterpret_cast<const unsigned char*>(box->data());
  const std::size_t cipher_size = box->size() - crypto_secretbox_NONCEBYTES;
  std::string plain(cipher_size - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 cipher_size, nonce, key.bytes.data()) != 0) {
    return fail("the sealed value cannot be opened with this account's key");
  }
  return plain;
}

}  // namespace corvane::platform
