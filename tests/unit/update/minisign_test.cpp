// Package signatures made by Debian's minisign with keys generated here.
#include "core/update/minisign.hpp"

#include <fstream>
#include <random>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "core/platform/process.hpp"
#include "core/update/release_facts.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_support.hpp"

namespace corvane::update {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Failure to start, a run that ends in an error and a program that reports no success all become
// an exception, so a returned string is the output of a successful run. A caller that uses the
// text needs no check of its own, and EXPECT_NO_THROW around a call is enough to test that the
// program accepted its input.
std::string run_ok(const std::string& program, std::vector<std::string> args) {
  platform::Command command;
  command.program = program;
  command.args = std::move(args);
  auto run = platform::run(command, std::chrono::seconds(60));
  if (!run) throw std::runtime_error(run.error().text);
  if (!run->success()) throw std::runtime_error(program + " failed: " + run->std_err);
  return run->std_out;
}

// The fixed seed makes the bytes the same on each run, since the standard fixes the sequence of
// mt19937. One draw gives one byte, its low eight bits, so a shorter string is the beginning of a
// longer one made with the same seed.
std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

using KeyPair = testing::MinisignKey;

// The two key pairs are made once for the whole suite, while packages and signatures go into dir_,
// which is new for each test because gtest builds a fixture object per test. Tests may therefore
// overwrite or delete files in dir_ but must leave the keys as they are.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist before make_key, which hands its path to the key generator.
    keys_ = new TempDir();
    main_ = make_key("main");
    other_ = make_key("other");
  }
  static void TearDownTestSuite() {
    delete keys_;
    // No dangling pointer is left behind; SetUpTestSuite makes a new folder if the suite runs
    // again in the same process.
    keys_ = nullptr;
  }

  static KeyPair make_key(const std::string& name) { return testing::make_minisign_key(keys_->path(), name); }

  // Signs `package` into its ".sig" sibling; returns the signature path.
  fs::path sign(const fs::path& package, const std::string& comment = kComment, const KeyPair& key = main_,
                bool legacy = false) {
    return testing::minisign_sign(package, comment, key, legacy);
  }

  // Every package starts from seed 7, so two packages of the same size have the same content
  // whatever their names. A test that needs different content must change the size or edit the
  // bytes.
  fs::path package(const std::string& name = "pkg.msi", std::size_t bytes = 4096) {
    const auto path = dir_ / name;
    write_file(path, random_bytes(bytes, 7));
    return path;
  }

  // Two tests look for "1.4.2" in the signature text and replace those five characters. If the
  // version here changes, they must change too: find would give npos and replace would throw
  // std::out_of_range.
  static constexpr const char* kComment = "corvane-release version=1.4.2 channel=downloads/corvane expires=1900000000";
  static inline TempDir* keys_ = nullptr;
  static inline KeyPair main_;
  static inline KeyPair other_;
  TempDir dir_;
};

// One signature file is rewritten in each accepted form while package and key stay the same, so a
// differing result can come from the form alone. Plain text and one or two base64 layers pass; a
// third layer is refused.
TEST_F(MinisignTest, PlainAndWrappedFormsVerifyAndHandBackTheTrustedComment) {
  const auto pkg = package();
  const auto signature = sign(pkg);
  // Read before the file is first overwritten, because all later forms are built from this text.
  const std::string plain = read_file(signature);

  auto verified = verify_minisign(pkg, signature, main_.wrapped);
  ASSERT_TRUE(verified.has_value()) << verified.error().text;
  // The verified comment is what minisign itself prints for it.
  auto printed = run_ok("minisign", {"-V", "-Q", "-p", main_.public_file, "-m", pkg, "-x", signature});
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  EXPECT_EQ(*verified, printed);

  // Once, by the base64 program.
  write_file(signature, run_ok("base64", {"-w0", signature}));
  verified = verify_minisign(pkg, signature, main_.wrapped);
  ASSERT_TRUE(verified.has_value()) << verified.error().text;
  EXPECT_EQ(*verified, kComment);

  // Twice, with a line break and blanks inside and white space around.
  std::string twice = base64_encode(base64_encode(plain));
  // The break goes into the outer layer, after ten groups of four characters. White space must
  // therefore be dropped inside the text as well, not just trimmed from its ends.
  twice.insert(40, "\r\n  ");
  write_file(signature, " \n" + twice + "\n\n");
  verified = verify_minisign(pkg, signature, main_.wrapped);
  ASSERT_TRUE(verified.has_value()) << verified.error().text;
  EXPECT_EQ(*verified, kComment);

  // With line ends of "\r\n".
  std::string crlf;
  // The trusted comment's line now ends in "\r\n". The global signature covers the comment without
  // the "\r", so a check that kept that character as part of the comment would refuse this file.
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(signature, crlf);
  EXPECT_TRUE(verify_minisign(pkg, signature, main_.wrapped).has_value());

  // Each layer here is valid base64, so the refusal comes from the depth and has a code of its
  // own, apart from the one for text that cannot be decoded.
  write_file(signature, base64_encode(base64_encode(base64_encode(plain))));
  EXPECT_EQ(verify_minisign(pkg, signature, main_.wrapped).error().text, "signature_nesting_too_deep");
}

// The expected codes pin the order of the steps: the signature file is read and unwrapped, then
// the key is read, then the lines of the signature text are decoded, and the package comes last.
TEST_F(MinisignTest, UnreadableOrMalformedSignatureFilesAreRefusedBeforeTheKeyAndPackage) {
  const auto pkg = package();
  const std::string plain = read_file(sign(pkg));
  // The search starts at size - 2 to step over the final line break and so finds the one before
  // the last line. With "a\nb\nc\nd\n", eight characters long, it starts at 6, finds the break at
  // 5 and leaves "a\nb\nc".
  std::string short_plain = plain.substr(0, plain.rfind('\n', plain.size() - 2));  // global signature cut off
  // Some values rest on arithmetic. 65 * 1024 is one KiB over the limit. Two base64 characters
  // carry twelve bits for one byte, and "QR==" has a bit set among the four left over. The 101
  // characters taken from the second line are the 74 signature bytes as 100 base64 characters plus
  // the line break, so in that case just the third line is wrong.
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* reason;
  } cases[] = {
      {"missing file", std::nullopt, "signature_read_failed"},
      {"invalid UTF-8", plain + "\xff", "signature_read_failed"},
      {"over 64 KiB", std::string(65 * 1024, 'A'), "signature_read_failed"},
      {"layer of invalid UTF-8", base64_encode("\xc3\x28 not text"), "signature_not_utf8"},
      {"inner layer of invalid UTF-8", base64_encode(base64_encode("\xff")), "signature_not_utf8"},
      {"neither text nor base64", "this is no signature", "signature_not_base64_or_text"},
      {"base64 with leftover bits", "QR==", "signature_not_base64_or_text"},
      {"three lines", short_plain, "signature_decode_failed"},
      {"no trusted comment", "untrusted comment: x\n" + plain.substr(plain.find('\n') + 1, 101) + "x\ny",
       "signature_decode_failed"},
      {"signature line too short",
       "untrusted comment: x\nRUQ=\ntrusted comment: c\n" + base64_encode(std::string(64, 'g')),
       "signature_decode_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = dir_ / "case.sig";
    // Each case starts without a file, so the one that has no content cannot meet a signature left
    // by another, wherever it stands in the table. Removing a file that is not there is no error.
    fs::remove(signature);
    if (c.content) write_file(signature, *c.content);
    // A missing package does not hide the signature file's fault.
    auto result = verify_minisign(dir_ / "absent.msi", signature, main_.wrapped);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.reason);
    // Nor does a broken key, except for the text's format, which is read after the key.
    if (std::string_view(c.reason) != "signature_decode_failed") {
      EXPECT_EQ(verify_minisign(dir_ / "absent.msi", signature, "not a key").error().text, c.reason);
    }
  }
}

// The signature is sound and the package path does not exist, so a key code shows both that the
// signature was accepted as text and that the package had not been opened yet.
TEST_F(MinisignTest, MalformedKeysGiveTheKeyCodesBeforeThePackageIsOpened) {
  const auto pkg = package();
  const auto signature = sign(pkg);
  // The key file's first line is its comment; what follows the first line break is the key itself,
  // still with its line end.
  const std::string key_line = read_file(main_.public_file).substr(read_file(main_.public_file).find('\n') + 1);
  // These are 42 bytes: a two-byte marker, an eight-byte key id and the 32-byte key. The cases
  // below change the marker or keep 41 bytes to be one short.
  const std::string key_bytes = *base64_decode(key_line.substr(0, key_line.find('\n')));
  // A key text one byte past a multiple of three encodes with "==", which is then cut off: the
  // length is never a multiple of four, whatever the key's comment makes the text's length.
  std::string padded_text = read_file(main_.public_file);
  while (padded_text.size() % 3 != 1) padded_text += '\n';
  std::string unpadded = base64_encode(padded_text);
  // For example, 100 bytes encode to 136 characters ending in "=="; without those two, 134 are
  // left, which is no multiple of four.
  unpadded.resize(unpadded.size() - 2);
  // The codes part at a line's first two base64 characters, which hold the first byte and the
  // upper half of the second. The markers "Ed" and "Ef" both encode to "RW", since 'd' is 0x64 and
  // 'f' is 0x66, so an "Ef" line counts as a key line and then fails to decode. "Ex", with 0x78,
  // encodes to "RX" and counts as no key line.
  const struct {
    const char* name;
    std::string key;
    const char* reason;
  } cases[] = {
      {"not base64", "@@@@", "pubkey_base64_invalid"},
      {"base64 without padding", unpadded, "pubkey_base64_invalid"},
      {"not UTF-8", base64_encode("untrusted comment: k\n\xff\xfe"), "pubkey_not_utf8"},
      {"empty (no build setting)", "", "pubkey_line_missing"},
      {"no key line", base64_encode("untrusted comment: k\nQUJD\n"), "pubkey_line_missing"},
      {"key line too short", base64_encode("untrusted comment: k\n" + base64_encode(key_bytes.substr(0, 41))),
       "pubkey_decode_failed"},
      {"key line not base64", base64_encode("untrusted comment: k\nRW" + std::string(54, '!')), "pubkey_decode_failed"},
      {"other marker", base64_encode("c\n" + base64_encode("Ex" + key_bytes.substr(2))), "pubkey_line_missing"},
      {"other second marker byte", base64_encode("c\n" + base64_encode("Ef" + key_bytes.substr(2))),
       "pubkey_decode_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_minisign(dir_ / "absent.msi", signature, c.key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.reason);
  }
  // Only the first key line is tried; lines that do not look like one are passed over.
  const auto broken_first = base64_encode("c\n" + base64_encode("Ef" + key_bytes.substr(2)) + "\n" + key_line);
  EXPECT_EQ(verify_minisign(pkg, signature, broken_first).error().text, "pubkey_decode_failed");
  // The line end "\r\n" and the blank before the good key also show that white space around a key
  // line is ignored.
  const auto other_first = base64_encode("c\n" + base64_encode("Ex" + key_bytes.substr(2)) + "\r\n " + key_line);
  EXPECT_TRUE(verify_minisign(pkg, signature, other_first).has_value());
}

TEST_F(MinisignTest, PackageThatCannotBeOpenedIsReportedOnlyOnceSignatureAndKeyWereAccepted) {
  const auto pkg = package();
  const auto signature = sign(pkg);
  // Removed after signing, because minisign needs the package to sign it.
  fs::remove(pkg);
  EXPECT_EQ(verify_minisign(pkg, signature, main_.wrapped).error().text, "package_open_failed");
  // Another key is a mismatch, but the missing package is found first.
  EXPECT_EQ(verify_minisign(pkg, signature, other_.wrapped).error().text, "package_open_failed");
  // A folder opens but cannot be read.
  fs::create_directory(pkg);
  // On Linux a folder can be opened for reading and fails at the first read, which is why the code
  // differs from that of a missing package.
  EXPECT_EQ(verify_minisign(pkg, signature, main_.wrapped).error().text, "package_read_failed");
}

// Opening a pipe for reading normally waits until somebody opens it for writing. Nobody does so
// here, so a blocking open would hang this test instead of failing it.
TEST_F(MinisignTest, NamedPipesInPlaceOfEitherFileDoNotHoldTheCheck) {
  const auto pkg = package();
  const auto signature = sign(pkg);
  const auto pipe_package = dir_ / "pipe.msi";
  ASSERT_EQ(::mkfifo(pipe_package.c_str(), 0600), 0);
  // Opened without blocking, a pipe that has no writer gives end of file at once. It then counts
  // as an empty package, which the signature does not match.
  EXPECT_EQ(verify_minisign(pipe_package, signature, main_.wrapped).error().text, "signature_mismatch");
  // mkfifo refuses a path that already exists, so the regular file has to go first.
  fs::remove(signature);
  ASSERT_EQ(::mkfifo(signature.c_str(), 0600), 0);
  EXPECT_EQ(verify_minisign(pkg, signature, main_.wrapped).error().text, "signature_read_failed");
}

// The size of 3 MiB and five bytes is no round number of blocks, so a reader that works in blocks
// must also handle a short last one.
TEST_F(MinisignTest, AnythingButTheSignedPackageUnderTheUpdateKeyIsAMismatch) {
  const auto pkg = package("pkg.msi", 3 * 1024 * 1024 + 5);
  const auto signature = sign(pkg);
  const std::string original = read_file(pkg);
  const std::string plain = read_file(signature);
  // Shows that the unchanged files pass; otherwise each mismatch below could come from the setup
  // and not from the change.
  ASSERT_TRUE(verify_minisign(pkg, signature, main_.wrapped).has_value());

  // Some cases alter the package and others the signature, so both are put back before each case.
  const auto restore = [&] {
    write_file(pkg, original);
    write_file(signature, plain);
  };
  // All changes give the same code, so the result does not tell which of the checks failed. The
  // first two cases replace the signature with one that is valid in itself: a legacy signature
  // covers the package's bytes directly instead of their hash, and the other is made with a
  // different key.
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"legacy signature", [&] { sign(pkg, kComment, main_, true); }},
      {"other key", [&] { sign(pkg, kComment, other_); }},
      {"edited trusted comment",
       [&] {
         std::string edited = plain;
         // The package's signature stays intact here; what fails is the global signature, which
         // also covers the trusted comment. This is what keeps the version in the comment from
         // being changed afterwards.
         edited.replace(edited.find("1.4.2"), 5, "9.4.2");
         write_file(signature, edited);
       }},
      {"one byte changed",
       [&] {
         std::string changed = original;
         // Flips the lowest bit of the middle byte and leaves the size alone, so a comparison of
         // sizes would not notice.
         changed[changed.size() / 2] ^= 0x01;
         write_file(pkg, changed);
       }},
      {"cut short", [&] { write_file(pkg, original.substr(0, 2 * 1024 * 1024)); }},
      {"one byte added", [&] { write_file(pkg, original + "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.change();
    auto result = verify_minisign(pkg, signature, main_.wrapped);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "signature_mismatch");
  }
  // The legacy signature itself is sound: minisign accepts it.
  restore();
  // The last case left a byte added to the package, hence the restore before it is signed again.
  sign(pkg, kComment, main_, true);
  EXPECT_NO_THROW(run_ok("minisign", {"-V", "-q", "-p", main_.public_file, "-m", pkg, "-x", signature}));
}

// verify_minisign_bytes takes the contents of both files where verify_minisign takes their paths.
// The tables repeat a selection of the file cases to hold both entries to the same codes.
TEST_F(MinisignTest, PackageHeldInMemoryIsCheckedLikeTheFile) {
  const auto pkg = package("pkg.deb", 100'000);
  const std::string bytes = read_file(pkg);
  const std::string plain = read_file(sign(pkg));
  // This signature differs in two ways: it is made with the other key, and it covers 4096 bytes,
  // which are the beginning of the 100,000 bytes in pkg.deb.
  const std::string other_key = read_file(sign(package("other.deb"), kComment, other_));

  // Each form of the signature text, as a manifest carries it.
  for (const std::string& text : {plain, base64_encode(plain), base64_encode(base64_encode(plain))}) {
    auto verified = verify_minisign_bytes(bytes, text, main_.wrapped);
    ASSERT_TRUE(verified.has_value()) << verified.error().text;
    EXPECT_EQ(*verified, kComment);
  }
  std::string changed = bytes;
  changed[500] ^= 0x40;
  std::string edited = plain;
  edited.replace(edited.find("1.4.2"), 5, "9.4.2");
  // The size limit for signature files holds for text in memory too: one character over it gives
  // the code of a failed read, although no file is read.
  const struct {
    const char* name;
    std::string package;
    std::string signature;
    std::string reason;
  } refused[] = {
      {"one byte changed", changed, plain, "signature_mismatch"},
      {"cut short", bytes.substr(0, 99'999), plain, "signature_mismatch"},
      {"another package's signature", bytes, other_key, "signature_mismatch"},
      {"edited trusted comment", bytes, edited, "signature_mismatch"},
      {"not a signature", bytes, "%%%", "signature_not_base64_or_text"},
      {"oversized signature", bytes, std::string(kMaxSignatureFileBytes + 1, 'A'), "signature_read_failed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = verify_minisign_bytes(c.package, c.signature, main_.wrapped);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.reason);
  }
  EXPECT_EQ(verify_minisign_bytes(bytes, plain, other_.wrapped).error().text, "signature_mismatch");
}

TEST_F(MinisignTest, BuiltInKeyOfAnUnsetBuildSettingRefusesEveryPackage) {
  // The outcome depends on how the build was configured, so a build that has a key skips the test
  // instead of failing it.
  if (!update_public_key().empty()) GTEST_SKIP() << "this build carries an update key";
  const auto pkg = package();
  EXPECT_EQ(verify_minisign(pkg, sign(pkg), update_public_key()).error().text, "pubkey_line_missing");
}

// Runs the release script and feeds its result to both checks, so a change in the comment's
// wording on one side alone shows up here.
TEST_F(MinisignTest, ReleaseStepSignsFactsThatTheCheckReads) {
  const auto pkg = package();
  platform::Command command;
  // The script is found from the fakes folder, two levels up and then down into scripts.
  command.program = (testing::fakes_dir().parent_path().parent_path() / "scripts/sign-release.sh").string();
  command.args = {pkg.string(), "1.4.2", "downloads/corvane", "30"};
  command.env.set("MINISIGN_SECRET_KEY", main_.secret_file.string());
  auto run = platform::run(command, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().text;
  ASSERT_TRUE(run->success()) << run->std_err;

  // The script is not told where to put the signature; it must choose the path that
  // signature_path_for gives.
  auto comment = verify_minisign(pkg, signature_path_for(pkg), main_.wrapped);
  ASSERT_TRUE(comment.has_value()) << comment.error().text;
  const auto now = system_clock().wall_now();
  EXPECT_TRUE(check_release_facts(*comment, "1.4.2", "downloads/corvane", now).has_value()) << *comment;
  // The script was given 30 days. The extra hour lies well beyond the moments that pass between
  // signing and reading the clock, so the result does not hang on seconds.
  EXPECT_EQ(
      check_release_facts(*comment, "1.4.2", "downloads/corvane", now + std::chrono::hours(24 * 30 + 1)).error().text,
      "release_expired");
}

// The suffix is added to the whole file name and replaces no extension: "pkg.msi" becomes
// "pkg.msi.sig", not "pkg.sig". Dots in folder names play no part.
TEST(SignaturePath, AppendsToTheLastComponent) {
  const struct {
    const char* package;
    const char* signature;
  } cases[] = {
      {"/home/u/.config/QuilloryHub/updater-inbox/pkg.msi", "/home/u/.config/QuilloryHub/updater-inbox/pkg.msi.sig"},
      {"pkg", "pkg.sig"},
      {"a.b/c.tar.gz", "a.b/c.tar.gz.sig"},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_path_for(c.package), fs::path(c.signature)) << c.package;
}

}  // namespace
}  // namespace corvane::update
