/*
 * Finds the logo for a page's origin or a brand name in an on-disk icon cache, and fills that
 * cache from the download host. Lookups read the cached manifest, fall back to the built-in one,
 * and return an icon only after its bytes match the manifest entry; otherwise the age of a miss
 * marker decides between waiting and fetching. sync_brand_icon_pack downloads the manifest and
 * then the icons, with file and network work sent to the blocking pool. File modification times
 * carry the freshness state on disk, while the set of claims and a flag for a completed sync live
 * in the process.
 */
#include "core/ws/binding_logo.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/base/atomic_file.hpp"
#include "core/base/base64.hpp"
#include "core/base/hash.hpp"
#include "core/base/text.hpp"
#include "core/config/config_store.hpp"
#include "core/env/brand.hpp"
#include "core/logging/logging.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_runtime.hpp"

namespace corvane::ws {

namespace detail {
// Const objects at namespace scope have internal linkage by default, so extern is needed to refer
// to one shared definition. The array bound here must agree with that definition.
extern const std::string_view kBuiltinIconManifest;
extern const std::pair<std::string_view, std::string_view> kBuiltinIcons[4];
}  // namespace detail

namespace {

const logging::Logger kLog{"corvane_core::ws::binding_logo"};

// The whole sync runs under this one claim, not one per file, so two syncs can't overlap in a
// process.
constexpr std::string_view kPackClaimKey = "pack";
constexpr std::string_view kPackPath = "/downloads/hub/brand-icons/";
// A response head this large is not a download host talking to us.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kSniffPrefix = 512;

// process-wide: the icon pack cache folder is the account's, one per process
std::atomic<bool> g_pack_synced{false};

// The cache folder, created with its ancestors; narrowed to 0700 as it holds only our files.
Status ensure_folder(const std::filesystem::path& folder) {
  // The ancestors get default permissions; only the last folder is made with 0700, which is why it
  // is not left to create_directories.
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return failf("cannot create {}: {}", folder.parent_path().string(), ec.message());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (err != EEXIST) return failf("cannot create {}: {}", folder.string(), errno_text(err));
    struct stat st{};
    // EEXIST says only that the name is taken. stat follows symbolic links, so a link to a folder
    // is accepted and a plain file is not.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return failf("cannot create {}: not a folder", folder.string());
    }
    // The mask includes the setuid, setgid and sticky bits, so those are cleared too. A failing
    // chmod is ignored and the folder is still used.
    if ((st.st_mode & 07777) != 0700) ::chmod(folder.c_str(), 0700);
  }
  return {};
}

// The folder is ensured before each write, so a cache deleted while the program runs is created
// again.
Status write_into(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
  if (auto made = ensure_folder(folder); !made) return made;
  return write_file_atomic(folder / name, bytes);
}

std::optional<WallTime> modification_time(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return WallTime{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

// The answer when no usable icon is at hand: a fresh miss marker tells the caller to hold off,
// anything else that a download is due.
LogoLookup missing(const std::filesystem::path& folder, WallTime now) {
  return LogoLookup::of(icon_pack_miss_is_fresh(folder, now) ? LogoLookup::Kind::recently_missing
                                                             : LogoLookup::Kind::fetch_needed);
}

// --- UTF-8 and the SVG test ------------------------------------------------------------------

// Decodes strictly (no overlong forms, no surrogates, nothing past U+10FFFF); none on any fault,
// a character cut at the end of the text included.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  // A character takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // `min` is the smallest code point that needs this length. The bytes C0 AF decode to 0x2F,
    // below 0x80, and are refused as an overlong form.
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      // A continuation byte (0x80 to 0xBF) in lead position, or 0xF8 and above.
      return std::nullopt;
    }
    if (text.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text must start with "<" after any byte-order marks and blanks, but "<svg" may come later
// within the prefix, so an XML declaration or a comment may stand before it.
bool looks_like_svg(std::string_view bytes) {
  const auto chars = decode_utf8(bytes.substr(0, std::min(bytes.size(), kSniffPrefix)));
  if (!chars) return false;
  auto it = chars->begin();
  while (it != chars->end() && *it == 0xFEFF) ++it;
  while (it != chars->end() && is_white_space(*it)) ++it;
  if (it == chars->end() || *it != U'<') return false;
  // Only ASCII letters make up "<svg"; no other character lower-cases to one of them.
  static constexpr char32_t kTag[] = {U'<', U's', U'v', U'g'};
  auto lower = [](char32_t c) { return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c; };
  // The whole decoded prefix counts, blank lead and byte-order marks included.
  for (auto start = chars->begin(); chars->end() - start >= 4; ++start) {
    if (std::equal(start, start + 4, std::begin(kTag), [&](char32_t a, char32_t b) { return lower(a) == b; }))
      return true;
  }
  return false;
}

// --- HTTP ------------------------------------------------------------------------------------

std::optional<unsigned long long> parse_length(std::string_view text) {
  // Nineteen digits give at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow. Longer text is refused, leading zeros included.
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  return v;
}

// Judges the response head as it ends, so that a refused status or an announced length past the
// cap stops the transfer before any body byte is read.
Status judge_head(const net::HttpResponse& head, std::size_t cap) {
  // Redirects are not followed, so a 3xx answer ends here as a failure as well.
  if (head.status < 200 || head.status > 299) return failf("status {}", head.status);
  std::optional<unsigned long long> declared;
  for (const auto& [name, value] : head.headers) {
    if (!text::ascii_iequal(name, "Content-Length")) continue;
    declared = parse_length(value);
    if (!declared) declared = ~0ULL;  // unreadable: treat as too long
  }
  // A length equal to the cap passes; one byte more is refused.
  if (declared && *declared > cap) return failf("declared length above {} bytes", cap);
  return {};
}

Result<std::string> fetch_now(const std::string& url, std::string_view accept, std::size_t max_bytes,
                              const LogoHttpClient& client) {
  // The floor of 1 ms keeps a zero or negative setting from reaching the request.
  const std::chrono::milliseconds timeout = std::max(client.total_timeout, std::chrono::milliseconds{1});
  // Set by the head callback, so that a too_large error can be put down to the body or to the
  // head. The callback holds it by reference, which works because http_request returns before this
  // frame ends.
  bool head_judged = false;
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", std::string(accept)}};
  request.user_agent = std::string(kLogoUserAgent);
  request.connect_timeout = std::chrono::milliseconds{0};  // the total time-out covers connecting
  request.total_timeout = timeout;
  request.max_body_bytes = max_bytes;
  request.max_head_bytes = kMaxHeadBytes;
  request.follow_redirects = false;
  request.on_head = [&head_judged, max_bytes](const net::HttpResponse& head) {
    head_judged = true;
    return judge_head(head, max_bytes);
  };
  auto response = net::http_request(request);
  if (!response) {
    const net::HttpError& error = response.error();
    switch (error.kind) {
      case net::HttpErrorKind::too_large:
        // Past the head check only the body can grow too large.
        if (head_judged) return failf("body longer than {} bytes", max_bytes);
        return fail("response head too large");
      case net::HttpErrorKind::timeout: return failf("timed out after {} ms", timeout.count());
      default: return fail(error.text);
    }
  }
  // Repeated on the finished response, so a body is handed out only with a 2xx status.
  if (response->status < 200 || response->status > 299) return failf("status {}", response->status);
  return std::move(response->body);
}

// --- claims ----------------------------------------------------------------------------------

struct InFlight {
  // Guards `keys`; claim_logo_download and LogoDownloadClaim::release both take it.
  std::mutex mutex;
  // std::less<> allows lookups by string_view without building a string.
  std::set<std::string, std::less<>> keys;
};
InFlight& in_flight() {
  // process-wide: the icon cache folder's downloads in progress, one folder per account
  static InFlight set;
  return set;
}

// --- sync steps (blocking) -------------------------------------------------------------------

// Keeps a downloaded manifest: renews the cached file when the bytes are the same, else replaces it.
Status store_manifest(const std::filesystem::path& folder, const std::string& bytes) {
  const auto path = folder / kIconManifestFileName;
  const auto current = read_file_if_exists(path);
  // The renewed modification time is what icon_manifest_is_stale reads; without it, an unchanged
  // manifest would stay stale after each successful check. A failed touch is ignored, as the
  // content is already right.
  if (current && *current && **current == bytes) {
    (void)touch_file(path);
    return {};
  }
  return write_into(folder, kIconManifestFileName, bytes);
}

// Goes from the cheapest test to the dearest: length, digest, then type. Pack icons must be PNG,
// although sniff_image_type knows more formats. Each failure text names the file, for the log line
// in sync_brand_icon_pack.
Status check_icon(const records::PackIconEntry& entry, std::string_view bytes) {
  if (bytes.size() != entry.bytes) return failf("{} has {} bytes, expected {}", entry.file, bytes.size(), entry.bytes);
  if (sha256_hex(bytes) != entry.sha256) return failf("{} does not match its digest", entry.file);
  const auto type = sniff_image_type(bytes);
  if (!type || type->name != "png") return failf("{} is not a PNG image", entry.file);
  return {};
}

}  // namespace

// Only builds the path; the folder itself is created by the first write into it.
std::filesystem::path binding_logos_dir(const std::filesystem::path& config_folder) {
  return config_folder / kBindingLogosFolderName;
}

Result<std::filesystem::path> binding_logos_dir() {
  auto base = config::config_dir();
  if (!base) return std::unexpected(base.error());
  return binding_logos_dir(*base);
}

std::string_view to_string(LogoLookup::Kind kind) {
  switch (kind) {
    case LogoLookup::Kind::ready: return "ready";
    case LogoLookup::Kind::unknown_host: return "unknown_host";
    case LogoLookup::Kind::recently_missing: return "recently_missing";
    case LogoLookup::Kind::no_source: return "no_source";
    case LogoLookup::Kind::fetch_needed: return "fetch_needed";
  }
  // Reached only by a value outside the enumeration. With no default label, compilers can warn
  // when a new kind lacks its case.
  return "no_source";
}

std::string_view builtin_icon_manifest() { return detail::kBuiltinIconManifest; }

// The name must match exactly, case included. The view points into the built-in data, so it stays
// valid for the life of the process.
std::optional<std::string_view> builtin_brand_icon(std::string_view file) {
  for (const auto& [name, bytes] : detail::kBuiltinIcons) {
    if (name == file) return bytes;
  }
  return std::nullopt;
}

// A cached manifest that is absent, unreadable or refused gives way to the built-in one. None
// comes back only when the built-in one is refused too.
std::optional<records::PackManifest> load_icon_manifest(const std::filesystem::path& folder) {
  const auto cached = read_file_if_exists(folder / kIconManifestFileName);
  if (cached && *cached) {
    if (auto manifest = records::accept_pack_manifest(**cached)) return manifest;
  }
  auto builtin = records::accept_pack_manifest(builtin_icon_manifest());
  if (!builtin) return std::nullopt;
  // Writing the built-in manifest also gives it a current modification time, so it counts as fresh
  // for kIconPackMaxAge. A failed write costs only the caching; the manifest is still returned.
  if (auto written = write_into(folder, kIconManifestFileName, builtin_icon_manifest()); !written) {
    kLog.debug("built-in icon manifest not cached: {}", written.error().text);
  }
  return builtin;
}

bool verify_cached_icon(const std::filesystem::path& path, const records::PackIconEntry& entry) {
  // The length first, so a large stray file is never read whole.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != entry.bytes) return false;
  const auto bytes = read_file_bytes(path);
  // Size alone proves nothing about the content, so the bytes are compared with the entry as well.
  return bytes && records::pack_icon_matches(*bytes, entry);
}

LogoLookup ensure_cached_icon(const std::filesystem::path& folder, const records::PackIconEntry& entry, WallTime now) {
  const auto path = folder / entry.file;
  // The second argument tells the caller that the manifest is due for renewal even though this
  // icon can be shown now.
  if (verify_cached_icon(path, entry)) return LogoLookup::ready(path, icon_manifest_is_stale(folder, now));
  const auto builtin = builtin_brand_icon(entry.file);
  // The manifest may describe a newer icon than the built-in one of the same name, so the built-in
  // bytes are used only if they match the entry.
  if (builtin && records::pack_icon_matches(*builtin, entry)) {
    // Read back after writing, so `ready` is not returned for a file that can't be read or differs
    // on disk.
    if (write_into(folder, entry.file, *builtin) && verify_cached_icon(path, entry)) {
      return LogoLookup::ready(path, icon_manifest_is_stale(folder, now));
    }
  }
  return missing(folder, now);
}

LogoLookup binding_logo_for_origin(std::string_view origin, const std::filesystem::path& folder, WallTime now) {
  const auto host = origin_host(origin);
  if (!host) return LogoLookup::of(LogoLookup::Kind::no_source);
  const auto manifest = load_icon_manifest(folder);
  if (!manifest) return LogoLookup::of(LogoLookup::Kind::no_source);
  const auto found = manifest->icons.find(*host);
  if (found == manifest->icons.end()) return LogoLookup::of(LogoLookup::Kind::unknown_host);
  return ensure_cached_icon(folder, found->second, now);
}

LogoLookup resolve_binding_logo(const std::filesystem::path& folder, std::string_view brand, WallTime now) {
  // An empty brand stops here, so it can't match an entry whose brand is empty.
  const std::string wanted = text::ascii_lower(text::trim_ascii_space(brand));
  if (wanted.empty()) return LogoLookup::of(LogoLookup::Kind::no_source);
  const auto manifest = load_icon_manifest(folder);
  if (!manifest) return LogoLookup::of(LogoLookup::Kind::no_source);
  // std::map keeps hosts in ascending byte order, so the first match is the smallest host.
  for (const auto& [host, entry] : manifest->icons) {
    if (text::ascii_iequal(entry.brand, wanted)) return ensure_cached_icon(folder, entry, now);
  }
  return LogoLookup::of(LogoLookup::Kind::unknown_host);
}

std::optional<ImageType> sniff_image_type(std::string_view b) {
  if (b.size() >= 4) {
    if (b.starts_with("\x89PNG")) return ImageType{"png", "image/png"};
    // The length is given because these signatures contain NUL bytes, at which a plain literal
    // would end.
    if (b.starts_with(std::string_view("\0\0\1\0", 4)) || b.starts_with(std::string_view("\0\0\2\0", 4))) {
      return ImageType{"ico", "image/x-icon"};
    }
    if (b.starts_with("\xFF\xD8\xFF")) return ImageType{"jpg", "image/jpeg"};
    if (b.starts_with("GIF8")) return ImageType{"gif", "image/gif"};
    // "WEBP" sits at offsets 8 to 11, after the four-byte RIFF size, so at least 12 bytes are
    // needed.
    if (b.size() > 11 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageType{"webp", "image/webp"};
  } else if (b.size() == 3 && b == "\xFF\xD8\xFF") {
    return ImageType{"jpg", "image/jpeg"};
  }
  // Tried last, since SVG is text without a fixed signature and needs decoding.
  if (looks_like_svg(b)) return ImageType{"svg", "image/svg+xml"};
  return std::nullopt;
}

std::optional<std::string> logo_data_url(const std::filesystem::path& path) {
  // Cached icons are at most 1 MiB; anything larger is not one of ours.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The lower bound is tested first, so the cast never sees a negative size. Both 64 and
  // kIconFileMaxBytes themselves are accepted.
  if (st.st_size < 64 || static_cast<std::uint64_t>(st.st_size) > kIconFileMaxBytes) return std::nullopt;
  const auto bytes = read_file_bytes(path);
  // The size is tested again because the file may have changed between stat and the read.
  if (!bytes || bytes->size() < 64) return std::nullopt;
  const auto type = sniff_image_type(*bytes);
  if (!type) return std::nullopt;
  return "data:" + std::string(type->mime) + ";base64," + base64_encode(*bytes);
}

bool icon_pack_miss_is_fresh(const std::filesystem::path& folder, WallTime now) {
  const auto mtime = modification_time(folder / kIconPackMissFileName);
  if (!mtime) return false;
  // A marker dated in the future, as after the clock was set back, counts as fresh and holds off
  // downloads until the clock passes it by kIconPackMaxAge.
  if (*mtime > now) return true;
  return now - *mtime < kIconPackMaxAge;
}

bool icon_manifest_is_stale(const std::filesystem::path& folder, WallTime now) {
  const auto mtime = modification_time(folder / kIconManifestFileName);
  // No manifest on disk counts as stale, the reverse of the missing marker above, which counts as
  // not fresh. Both lead towards a download.
  if (!mtime) return true;
  if (*mtime > now) return false;
  return now - *mtime > kIconPackMaxAge;
}

std::optional<std::string> origin_host(std::string_view origin) {
  origin = text::trim_ascii_space(origin);
  if (origin.empty()) return std::nullopt;
  // Any scheme: an origin may come from a page served by other than http(s).
  const auto url = net::parse_url(origin, {.any_scheme = true});
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  return text::ascii_lower(*url->host);
}

Status touch_file(const std::filesystem::path& path) {
  // Only an existing file: a missing one is an error, never created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failf("cannot open {}: {}", path.string(), errno_text(errno));
  // A null time array sets both access and modification time to now.
  const int rc = ::futimens(fd, nullptr);
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return failf("cannot touch {}: {}", path.string(), errno_text(err));
  return {};
}

// True until the first complete sync of this process, then false until it exits, as nothing resets
// the flag. The acquire load pairs with the release store at the end of sync_brand_icon_pack.
bool logo_fetch_allowed() { return !g_pack_synced.load(std::memory_order_acquire); }

// Ownership moves with held_: the source is left not held, so the key is released once, by the new
// owner.
LogoDownloadClaim::LogoDownloadClaim(LogoDownloadClaim&& other) noexcept
    : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

LogoDownloadClaim& LogoDownloadClaim::operator=(LogoDownloadClaim&& other) noexcept {
  // Without this test, assigning a claim to itself would release its own key.
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

LogoDownloadClaim::~LogoDownloadClaim() { release(); }

void LogoDownloadClaim::release() {
  // Makes a second call, or one on a moved-from claim, do nothing; it also returns before the lock
  // is touched.
  if (!held_) return;
  held_ = false;
  auto& set = in_flight();
  const std::lock_guard lock(set.mutex);
  if (const auto it = set.keys.find(key_); it != set.keys.end()) set.keys.erase(it);
}

// The insertion is both test and claim, done under one lock, so of two callers with the same key
// just one gets it. The other gets none at once and does not wait.
std::optional<LogoDownloadClaim> claim_logo_download(std::string_view key) {
  auto& set = in_flight();
  const std::lock_guard lock(set.mutex);
  if (!set.keys.emplace(key).second) return std::nullopt;
  LogoDownloadClaim claim{std::string(key)};
  claim.held_ = true;
  // The moved-from local is destroyed while the lock is still held. It is no longer held_, so its
  // release() returns early and does not lock the same mutex again.
  return claim;
}

std::optional<LogoHttpClient> logo_http_client() {
  if (!net::http_client_ready()) return std::nullopt;
  return LogoHttpClient{};
}

Result<std::string> fetch_logo_bytes_blocking(const std::string& url, std::string_view accept, std::size_t max_bytes,
                                              const LogoHttpClient& client) {
  // Turns exceptions into an ordinary failure, so callers have a single error path.
  try {
    return fetch_now(url, accept, max_bytes, client);
  } catch (const std::exception& e) {
    return failf("download failed: {}", e.what());
  }
}

// Taken by value, because a coroutine can outlive the temporaries its caller passed, such as the
// joined URLs in sync_brand_icon_pack.
boost::asio::awaitable<Result<std::string>> fetch_logo_bytes(std::string url, std::string accept, std::size_t max_bytes,
                                                             LogoHttpClient client) {
  // The arguments live in this frame until the job's result resumes it.
  auto job = [&url, &accept, max_bytes, &client] { return fetch_logo_bytes_blocking(url, accept, max_bytes, client); };
  co_return co_await runtime::run_blocking(job);
}

std::string icon_pack_base_url(const IconPackSource& source) {
  const std::string host = source.host.empty() ? std::string(env::download_host()) : source.host;
  return "https://" + host + std::string(kPackPath);
}

// The marker has no content; its modification time is the message, so writing it again restarts
// the waiting period.
void mark_icon_pack_miss(const std::filesystem::path& folder) {
  if (auto written = write_into(folder, kIconPackMissFileName, ""); !written) {
    kLog.debug("pack.miss not written: {}", written.error().text);
  }
}

boost::asio::awaitable<void> sync_brand_icon_pack(std::filesystem::path folder, IconPackSource source) {
  // Lives in the coroutine frame, so every way out below, early returns included, gives the claim
  // back. A second sync ends here without marking a miss.
  auto claim = claim_logo_download(kPackClaimKey);
  if (!claim) co_return;

  auto give_up = [&folder](std::string_view why) {
    kLog.info("品牌图标包同步失败: {}", why);
    mark_icon_pack_miss(folder);
  };
  // Wraps give_up as a job for the blocking pool, since it writes a file. `why` is copied because
  // the joined texts passed in are temporaries; give_up itself stays in this frame and is captured
  // by reference.
  auto mark = [&give_up](const std::string& why) { return [&give_up, why] { give_up(why); }; };

  auto client = logo_http_client();
  if (!client) {
    auto job = mark("no HTTP client");
    co_await runtime::run_blocking(job);
    co_return;
  }
  client->total_timeout = source.timeout;
  const std::string base = icon_pack_base_url(source);

  auto manifest_bytes =
      co_await fetch_logo_bytes(base + "manifest.json", "application/json", kIconManifestMaxBytes, *client);
  if (!manifest_bytes) {
    auto job = mark("manifest.json: " + manifest_bytes.error().text);
    co_await runtime::run_blocking(job);
    co_return;
  }
  auto manifest = records::accept_pack_manifest(*manifest_bytes);
  if (!manifest) {
    auto job = mark("manifest.json refused");
    co_await runtime::run_blocking(job);
    co_return;
  }
  auto store = [&folder, &manifest_bytes] { return store_manifest(folder, *manifest_bytes); };
  // The manifest is stored before its icons. If an icon fails later, lookups already use the new
  // manifest and report the icons still lacking as missing.
  if (auto stored = co_await runtime::run_blocking(store); !stored) {
    auto job = mark("manifest.json: " + stored.error().text);
    co_await runtime::run_blocking(job);
    co_return;
  }

  // Each file once, whichever hosts name it; entries of one file agree on length and digest.
  std::map<std::string, records::PackIconEntry> files;
  // emplace keeps the first entry of a file name, so a picture shared by three hosts is downloaded
  // once.
  for (const auto& [host, entry] : manifest->icons) files.emplace(entry.file, entry);

  for (const auto& [name, entry] : files) {
    auto cached = [&folder, &entry] { return verify_cached_icon(folder / entry.file, entry); };
    // Icons that already match are skipped, so a sync after a failure fetches just what is still
    // lacking or changed.
    if (co_await runtime::run_blocking(cached)) continue;
    auto bytes = co_await fetch_logo_bytes(base + "files/" + name, "image/*", kIconFileMaxBytes, *client);
    // A failed download and a refused icon end up in the same `kept`, so both take the one failure
    // path below.
    Status kept = bytes ? check_icon(entry, *bytes) : Status(std::unexpected(bytes.error()));
    if (kept) {
      auto write = [&folder, &entry, &bytes] { return write_into(folder, entry.file, *bytes); };
      kept = co_await runtime::run_blocking(write);
    }
    if (!kept) {
      auto job = mark(name + ": " + kept.error().text);
      co_await runtime::run_blocking(job);
      // The first failure ends the sync. Icons written so far stay, and the miss marker delays the
      // next attempt.
      co_return;
    }
  }

  auto finish = [&folder] {
    std::error_code ec;
    // The marker is usually absent; the error_code overload keeps that and real failures from
    // throwing.
    std::filesystem::remove(folder / kIconPackMissFileName, ec);
  };
  co_await runtime::run_blocking(finish);
  // Set last, once each listed icon is verified or written, so logo_fetch_allowed stays true after
  // a partial sync.
  g_pack_synced.store(true, std::memory_order_release);
}

void start_brand_icon_pack_sync(runtime::TaskRuntime& runtime, std::filesystem::path folder, IconPackSource source) {
  // The closure owns folder and source, and sync_brand_icon_pack takes its own copies by value, so
  // the task does not depend on the caller's variables.
  runtime.spawn(
      [folder = std::move(folder), source = std::move(source)]() { return sync_brand_icon_pack(folder, source); });
}

}  // namespace corvane::ws
