// Install requests judged against a real package (built by dpkg-deb, signed by minisign), a brand
// program in a temporary install root, the caller's own station files and the fake cloud.
#include "updater-service/request_checks.hpp"

#include <sstream>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/process.hpp"
#include "core/update/install_protocol.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/hub_package.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_support.hpp"
#include "updater-service/package_checks.hpp"
#include "updater-service/service_log.hpp"

namespace corvane::update_service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// lstat reports on a link itself and not on its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so a stray one would show in the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Needs a brand that has install rows: an unknown one yields an empty list, on which front() is
// undefined.
std::string channel_of(const std::string& brand) { return brand_install_rows(brand).front().channel; }

// The default expiry is one the checks still accept; the expired case passes 1000 instead.
std::string comment(const std::string& version, const std::string& channel, long long expires = 1'900'000'000) {
  return testing::release_comment(version, channel, expires);
}

// SetUp prepares a request that passes all checks. A test then changes the request, the caller,
// the files or the cloud's answer and compares the text from judge(), so an unexpected code points
// at what was changed.
class RequestChecks : public ::testing::Test {
 protected:
  // One kit with package, key and fake cloud serves the whole suite. Tests must leave its package
  // alone and work on the copies that place() makes.
  static void SetUpTestSuite() { kit_ = new testing::UpdateReleaseKit(); }
  static void TearDownTestSuite() { delete kit_; }

  void SetUp() override {
    // Clears what the previous test left in the shared fake cloud.
    kit_->cloud.reset();
    // The brands' programs: owned by the trusted user, not writable by others.
    env_ = ServiceEnvironment::production();
    // Only the fields set here differ from production; dpkg_deb, for one, keeps its installed
    // value, so the real program reads the packages unless a test replaces it.
    env_.data_dir = temp_ / "data";
    ASSERT_TRUE(prepare_data_dir(env_.data_dir, ::geteuid()));
    env_.install_root = temp_ / "opt";
    // The tests run as an ordinary user or as root, so the user running them takes the place of
    // root as the owner that programs must have.
    env_.trusted_uid = ::geteuid();
    for (const char* folder : {"quillory-corvane", "quessel-hub", "quessel-corvane"}) {
      fs::create_directories(env_.install_root / folder);
      ::chmod((env_.install_root / folder).c_str(), 0755);
      // The copy belongs to the user running the test and so matches trusted_uid; what the program
      // does is of no account, since it is never started here.
      fs::copy_file("/bin/true", env_.install_root / folder / folder);
      ::chmod((env_.install_root / folder / folder).c_str(), 0755);
    }
    env_.public_key = kit_->key.wrapped;
    // The lambda reads console_ at each call, so a test can change the console user after SetUp.
    env_.console_user = [this] { return console_; };
    env_.dpkg_query = {"/bin/sh", "-c", "exit 1"};  // no hub package installed
    // The fake cloud is reached over loopback, which the production environment does not allow.
    env_.allow_loopback_confirmation = true;
    log_.init(log_path_in(env_.data_dir));

    config_dir_ = temp_ / "home" / ".config" / "QuilloryHub";
    fs::create_directories(config_dir_);
    // Holds the station's credentials and the fake cloud's address; without this file no command
    // can be confirmed.
    write_file(config_dir_ / "config.toml", testing::station_config(kit_->cloud));
    answer(json{{"status", 200}, {"json", command("acked")}});

    // The staged file is named after this id, cmd-1.deb, and not after the caller's file.
    request_.command_id = "cmd-1";
    request_.package_path = place("update.deb").string();
    request_.target_version = "1.4.2";
    request_.brand = "quillory";
    // By default caller, console user and program owner are all the same uid, and the image is
    // quillory's own program. The pid shows up in the log line for a rejected caller.
    caller_ = {4242, (env_.install_root / "quillory-corvane" / "quillory-corvane").string(), ::geteuid(), config_dir_};
  }

  static json command(const std::string& status) { return testing::upgrade_command(status); }
  // Replaces the cloud's answer: without the reset a second route for the same path would stand
  // beside the first.
  void answer(const json& response) {
    kit_->cloud.reset();
    kit_->cloud.add_route({{"method", "GET"},
                           {"path", "/api/corvanes/row-a/upgrade-commands/{id}"},
                           {"responses", json::array({response})}});
  }

  // A copy of the package at `path` (relative: in the configuration folder), signed with `facts`.
  fs::path place(const fs::path& path, const std::string& facts = comment("1.4.2", channel_of("quillory"))) {
    const fs::path at = path.is_absolute() ? path : config_dir_ / path;
    fs::create_directories(at.parent_path());
    // Overwriting matters because tests place the same name repeatedly: it brings back the genuine
    // bytes after a case has damaged them.
    fs::copy_file(kit_->package, at, fs::copy_options::overwrite_existing);
    // Signing comes after the copy, because the signature is made over the file at this path and
    // written beside it as ".sig".
    testing::minisign_sign(at, facts, kit_->key);
    return at;
  }

  // The staged path's name, or the refusal's code.
  std::string judge(const std::function<void()>& before_staging = {}) {
    // The hook is handed on to check_request, which lets a test change the caller's file in the
    // middle of the checks. A refusal's text is compared whole, so the tests pin the exact codes.
    auto staged = check_request(request_, caller_, env_, log_, before_staging);
    return staged ? "staged " + staged->filename().string() : staged.error().text;
  }
  std::string log_text() const {
    // A test may have removed the log, so a missing file counts as an empty one.
    const auto path = log_path_in(env_.data_dir);
    return fs::exists(path) ? read_file(path) : std::string();
  }
  fs::path staged_dir() const { return env_.data_dir / "packages"; }

  // gtest makes a new fixture object for each test, so the kit has to be static to outlive them.
  static inline testing::UpdateReleaseKit* kit_ = nullptr;
  TempDir temp_;
  ServiceEnvironment env_;
  ServiceLog log_;
  fs::path config_dir_;
  // An empty value means that nobody is at the console.
  std::optional<uid_t> console_ = ::geteuid();
  update::InstallRequest request_;
  CallerInfo caller_;
};

TEST_F(RequestChecks, AnAcceptedRequestIsStagedRootOnlyAndMatchesThePackage) {
  ::chmod(staged_dir().c_str(), 0755);  // set back on every request
  ASSERT_EQ(judge(), "staged cmd-1.deb");
  const fs::path staged = staged_dir() / "cmd-1.deb";
  EXPECT_EQ(mode_of(staged_dir()), 0700u);
  // The copy gets its own mode and does not take over that of the caller's file; the same goes for
  // the signature.
  EXPECT_EQ(mode_of(staged), 0600u);
  EXPECT_EQ(mode_of(staged.string() + ".sig"), 0600u);
  EXPECT_EQ(read_file(staged), read_file(request_.package_path));
  EXPECT_EQ(read_file(staged.string() + ".sig"), read_file(request_.package_path + ".sig"));
  EXPECT_NE(log_text().find("staged package ready command=\"cmd-1\" path=" + staged.string() + "\n"), std::string::npos)
      << log_text();
  // The version is read from the staged copy, so the package is still whole after staging.
  EXPECT_EQ(read_package_version_for_tests(env_, staged), "1.4.2");
  // The empty folder afterwards shows that the signature goes along with the package.
  remove_staged(staged);
  EXPECT_TRUE(fs::is_empty(staged_dir()));
}

// Each case sets brand, image and console user anew. An empty image stands for quillory's program,
// which is how "another brand's program" pairs quessel with the wrong one. The deeper path is
// never created on disk, so it has to be refused for its location.
TEST_F(RequestChecks, TheCallersBrandProgramAndUser) {
  const fs::path root = env_.install_root;
  const struct {
    const char* name;
    std::string brand;
    std::string image;
    std::optional<uid_t> console;
    const char* outcome;
  } cases[] = {
      {"brand in another case", "Quillory", "", ::geteuid(), "unknown_brand"},
      {"quessel's first folder", "quessel", (root / "quessel-hub" / "quessel-hub").string(), ::geteuid(),
       "staged cmd-1.deb"},
      {"quessel's second folder", "quessel", (root / "quessel-corvane" / "quessel-corvane").string(), ::geteuid(),
       "staged cmd-1.deb"},
      {"another brand's program", "quessel", "", ::geteuid(), "caller_not_hub"},
      {"one folder deeper", "quillory", (root / "quillory-corvane" / "bin" / "quillory-corvane").string(), ::geteuid(),
       "caller_not_hub"},
      {"nobody at the console", "quillory", "", std::nullopt, "caller_user_mismatch"},
      {"another console user", "quillory", "", ::geteuid() + 1, "caller_user_mismatch"},
  };
  const std::string quillory_image = caller_.image_path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request_.brand = c.brand;
    // The signed facts name the brand's channel, so the package is signed again for quessel; with
    // quillory's channel the answer would be signature_invalid and hide the caller check.
    if (c.brand == "quessel") place("update.deb", comment("1.4.2", channel_of("quessel")));
    if (c.brand == "quillory") place("update.deb");
    caller_.image_path = c.image.empty() ? quillory_image : c.image;
    console_ = c.console;
    EXPECT_EQ(judge(), c.outcome);
  }
  // Only the case one folder deeper has this image path, so the line can come from that refusal
  // alone. It names the roots searched and the programs expected, which is what one needs to tell
  // why a caller was turned away.
  EXPECT_NE(log_text().find("caller rejected ring=2b brand=\"quillory\" caller_pid=4242 image=\"" + root.string() +
                            "/quillory-corvane/bin/quillory-corvane\" roots=[\"" + root.string() + "\"] expected=[\"" +
                            root.string() + "/quillory-corvane/quillory-corvane\"]\n"),
            std::string::npos)
      << log_text();

  // A program folder that others may write to: anyone could have put that program there.
  request_.brand = "quillory";
  place("update.deb");
  caller_.image_path = quillory_image;
  // The last case left another console user, which would be a reason of its own for a refusal.
  console_ = ::geteuid();
  ::chmod((root / "quillory-corvane").c_str(), 0777);
  EXPECT_EQ(judge(), "caller_not_hub");
}

// The codes separate two situations: a path of the wrong form, outside the folder or through a
// link is out of scope, while a path that is in scope but names no regular file is missing.
TEST_F(RequestChecks, ThePackageMustLieInTheCallersFolder) {
  const fs::path outside = temp_ / "outside";
  place(outside / "elsewhere.deb");
  place("sub/inner.deb");
  place("UPPER.DEB");
  fs::create_symlink(outside / "elsewhere.deb", config_dir_ / "out.deb");
  // The target lies inside the folder, so the refusal below is for the link as such and not for
  // where it leads.
  fs::create_symlink(config_dir_ / "sub" / "inner.deb", config_dir_ / "in.deb");
  // A folder and a FIFO with a proper name in the proper place: they count as missing because they
  // are not regular files.
  fs::create_directory(config_dir_ / "folder.deb");
  ASSERT_EQ(::mkfifo((config_dir_ / "pipe.deb").c_str(), 0600), 0);
  // A folder of the caller's that is a link: nothing below it is reached through it.
  fs::create_symlink(config_dir_ / "sub", config_dir_ / "linked");
  // Dot parts are resolved before the folder is compared: sub/../update.deb is the placed
  // update.deb, and going up and back into QuilloryHub is still inside. The case with two leading
  // slashes names the same file yet fails on its form, and UPPER.DEB shows that the extension's
  // letter case does not count.
  const struct {
    std::string path;
    const char* outcome;
  } cases[] = {
      {"update.deb", "package_path_out_of_scope"},
      {"//" + (config_dir_ / "update.deb").string().substr(1), "package_path_out_of_scope"},
      {(config_dir_ / "update.exe").string(), "package_path_out_of_scope"},
      {(config_dir_ / "UPPER.DEB").string(), "staged cmd-1.deb"},
      {(config_dir_ / "sub" / ".." / "update.deb").string(), "staged cmd-1.deb"},
      {(config_dir_ / ".." / "QuilloryHub" / "sub" / "inner.deb").string(), "staged cmd-1.deb"},
      {(config_dir_ / "out.deb").string(), "package_path_out_of_scope"},
      {(outside / "elsewhere.deb").string(), "package_path_out_of_scope"},
      {(config_dir_ / "in.deb").string(), "package_path_out_of_scope"},
      {(config_dir_ / "linked" / "inner.deb").string(), "package_path_out_of_scope"},
      {(config_dir_ / "missing.deb").string(), "package_missing"},
      {(config_dir_ / "folder.deb").string(), "package_missing"},
      {(config_dir_ / "pipe.deb").string(), "package_missing"},
  };
  // Nothing is removed between the cases, so a request with the same id has to be able to replace
  // what an earlier one staged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    request_.package_path = c.path;
    EXPECT_EQ(judge(), c.outcome);
  }
  // A configuration folder that does not exist holds nothing.
  request_.package_path = (config_dir_ / "update.deb").string();
  // The package still exists at its path; only the folder it is measured against has changed.
  caller_.config_dir = temp_ / "nobody" / ".config" / "QuilloryHub";
  EXPECT_EQ(judge(), "package_path_out_of_scope");
}

// What root is never made to open for a caller, and what the answers never tell: a device node (a
// watchdog arms on open), a FIFO, links to either, and links into a folder only root may read,
// whether or not the file there exists. inotify sees every open of the watched files.
TEST_F(RequestChecks, RootOpensNothingButTheCallersRegularFiles) {
  const fs::path secret = temp_ / "root-only";
  fs::create_directories(secret);
  ::chmod(secret.c_str(), 0700);
  // Placed with a valid signature, so that a check which followed the links below would find a
  // good package and stage it.
  place(secret / "present.deb");
  const fs::path node = config_dir_ / "zero.deb";
  // Making a device node needs root's privileges, so without them the test ends here.
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);  // the node of /dev/zero
  const fs::path fifo = config_dir_ / "pipe.deb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", config_dir_ / "devzero.deb");
  fs::create_symlink(node, config_dir_ / "node-link.deb");
  fs::create_symlink(fifo, config_dir_ / "fifo-link.deb");
  // This link and the next differ only in whether their target exists. Both must give the same
  // code, or the answer would tell a caller what lies in the closed folder. The pair reached
  // through the linked folder tests the same one level up.
  fs::create_symlink(secret / "present.deb", config_dir_ / "present.deb");
  fs::create_symlink(secret / "absent.deb", config_dir_ / "absent.deb");
  fs::create_symlink(secret, config_dir_ / "secret");
  // Signatures beside them, so that only the package decides.
  for (const char* name :
       {"zero.deb", "pipe.deb", "devzero.deb", "node-link.deb", "fifo-link.deb", "present.deb", "absent.deb"}) {
    fs::copy_file(secret / "present.deb.sig", config_dir_ / (std::string(name) + ".sig"));
  }

  // Set up only after all files are made, so that the opens of the preparation are not counted.
  // Non-blocking mode lets the read at the end return at once when no event is waiting.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const fs::path& watched : {node, fifo, secret / "present.deb"}) {
    // A watch belongs to the file and not to the name, so an open that comes through one of the
    // links is seen as well. The system's /dev/zero is not watched; for the link to it only the
    // outcome is checked.
    ASSERT_GE(::inotify_add_watch(watch, watched.c_str(), IN_OPEN), 0) << watched;
  }
  const struct {
    fs::path path;
    const char* outcome;
  } cases[] = {
      {node, "package_missing"},
      {fifo, "package_missing"},
      {config_dir_ / "devzero.deb", "package_path_out_of_scope"},
      {config_dir_ / "node-link.deb", "package_path_out_of_scope"},
      {config_dir_ / "fifo-link.deb", "package_path_out_of_scope"},
      {config_dir_ / "present.deb", "package_path_out_of_scope"},
      {config_dir_ / "absent.deb", "package_path_out_of_scope"},
      {config_dir_ / "secret" / "present.deb", "package_path_out_of_scope"},
      {config_dir_ / "secret" / "absent.deb", "package_path_out_of_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    request_.package_path = c.path.string();
    EXPECT_EQ(judge(), c.outcome);
  }
  char events[4096];
  // With an empty queue the read fails with -1; one single open would return an event and a
  // positive count.
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a refused file was opened";
  ::close(watch);
  EXPECT_TRUE(fs::is_empty(staged_dir()));
}

TEST_F(RequestChecks, SignatureReleaseFactsVersionAndFloor) {
  const fs::path package = request_.package_path;
  const std::string quillory = channel_of("quillory");
  // The changes are lambdas because they must run inside the loop, after the package, target
  // version, floor and log have been put back. They capture by reference, so all work on the same
  // package path.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* outcome;
    const char* logged;  // empty: nothing expected
  } cases[] = {
      {"no signature", [&] { fs::remove(package.string() + ".sig"); }, "signature_missing", ""},
      {"a named pipe for a signature",
       [&] {
         // mkfifo fails on an existing name, so the real signature goes first. Opening a FIFO to
         // read would block until a writer came, so this case would hang if the signature were
         // simply opened.
         fs::remove(package.string() + ".sig");
         ASSERT_EQ(::mkfifo((package.string() + ".sig").c_str(), 0600), 0);
       },
       "signature_missing", ""},
      {"a link for a signature",
       [&] {
         // The signature stays valid and is only moved, so the refusal is for the link and not for
         // its content.
         fs::rename(package.string() + ".sig", temp_ / "elsewhere.sig");
         fs::create_symlink(temp_ / "elsewhere.sig", package.string() + ".sig");
       },
       "package_path_out_of_scope", ""},
      {"one byte changed",
       [&] {
         std::string bytes = read_file(package);
         // Flipping one bit always changes the byte and keeps the size, so only the signature can
         // reveal it.
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(package, bytes);
       },
       "signature_invalid", "signature verify failed: signature_mismatch\n"},
      {"cut short", [&] { fs::resize_file(package, fs::file_size(package) - 1); }, "signature_invalid",
       "signature verify failed: signature_mismatch\n"},
      {"another channel", [&] { place(package, comment("1.4.2", "downloads/elsewhere")); }, "signature_invalid",
       "signature verify failed: release_channel_mismatch\n"},
      {"expired", [&] { place(package, comment("1.4.2", quillory, 1000)); }, "signature_invalid",
       "signature verify failed: release_expired\n"},
      {"another key",
       [&] {
         place(package);
         // Signs over the good signature with a key the service does not hold, while the facts
         // stay correct. The expected log text stops before the reason, which is left open.
         testing::minisign_sign(package, comment("1.4.2", quillory), testing::make_minisign_key(temp_.path(), "other"));
       },
       "signature_invalid", "signature verify failed: "},
      {"signed for a version the package is not",
       [&] {
         request_.target_version = "1.4.2.0";
         place(package, comment("1.4.2.0", quillory));
       },
       "version_mismatch", "version mismatch: package=\"1.4.2\" target=\"1.4.2.0\"\n"},
      {"target with a v", [&] { request_.target_version = "v1.4.2"; }, "staged cmd-1.deb", ""},
      {"below the floor", [&] { write_file(env_.data_dir / "floor-quillory-corvane", "1.5.0\n"); },
       "version_below_floor", "version below floor: target=1.4.2 floor=1.5.0\n"},
      {"at the floor", [&] { write_file(env_.data_dir / "floor-quillory-corvane", "1.4.2\n"); }, "staged cmd-1.deb",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(package.string() + ".sig");  // minisign would write into a named pipe left there
    place(package);
    request_.target_version = "1.4.2";
    // A floor left by an earlier case would otherwise decide this one. The floor is the lowest
    // version accepted: 1.4.2 fails against 1.5.0 and passes against 1.4.2.
    fs::remove(env_.data_dir / "floor-quillory-corvane");
    // With the old log gone, a line found below can only come from this case.
    fs::remove(log_path_in(env_.data_dir));
    c.change();
    EXPECT_EQ(judge(), c.outcome);
    if (*c.logged) EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    if (std::string_view(c.outcome).starts_with("staged")) {
      // Leaves the folder empty again, which the check for refusals in later rounds relies on.
      remove_staged(staged_dir() / "cmd-1.deb");
    } else {
      EXPECT_TRUE(fs::is_empty(staged_dir()));  // a refusal stages nothing
    }
  }
}

// The local checks all pass here, so the cloud's answer alone decides. A command that belongs to
// row-b is a mismatch because this station is row-a, even though id and version agree. The last
// case gets a confirming answer, so its refusal comes from the id "cmd.1" itself.
TEST_F(RequestChecks, TheCloudMustConfirmTheCommand) {
  const struct {
    const char* name;
    json response;
    std::string command_id;
    const char* outcome;
  } cases[] = {
      {"not found", json{{"status", 404}}, "cmd-1", "cloud_command_not_found"},
      {"finished", json{{"status", 200}, {"json", command("failed")}}, "cmd-1", "cloud_command_terminal"},
      {"another hub's",
       json{{"status", 200},
            {"json",
             {{"ok", true},
              {"command", {{"id", "cmd-1"}, {"hub_id", "row-b"}, {"target_version", "1.4.2"}, {"status", "issued"}}}}}},
       "cmd-1", "cloud_command_mismatch"},
      {"server error", json{{"status", 500}}, "cmd-1", "cloud_unreachable"},
      {"an id no address can carry", json{{"status", 200}, {"json", command("acked")}}, "cmd.1", "cloud_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.response);
    request_.command_id = c.command_id;
    EXPECT_EQ(judge(), c.outcome);
    // An unconfirmed command must leave no copy behind, whichever way the confirmation failed.
    EXPECT_TRUE(fs::is_empty(staged_dir()));
  }
  // Without station credentials nothing can be confirmed.
  fs::remove(config_dir_ / "config.toml");
  // The last case left "cmd.1", which gives cloud_unreachable by itself. With a good id and a
  // confirming answer in place again, the missing config.toml is the only cause left.
  request_.command_id = "cmd-1";
  answer(json{{"status", 200}, {"json", command("acked")}});
  EXPECT_EQ(judge(), "cloud_unreachable");
}

// The package changes after its checks, in place or by another file moved onto its name, while
// dpkg-deb reads the fields: what was checked is the root-only copy, read through its descriptor,
// and that copy is what stays staged for the install.
TEST_F(RequestChecks, TheCheckedCopyIsWhatIsStagedWhateverTheCallersFileBecomes) {
  const fs::path record = temp_ / "dpkg-deb.jsonl";
  env_.dpkg_deb = {testing::kPython, (testing::fakes_dir() / "fake_dpkg_deb.py").string(), record.string()};
  const std::string package = request_.package_path;
  const std::string genuine = read_file(package);
  // Overwrites one byte without truncating or replacing the file, so a descriptor already open on
  // the caller's file would see the change.
  const auto in_place = [&] {
    const int fd = ::open(package.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 100), 1);
    ::close(fd);
  };
  // A proper package with another version, so that reading it by mistake would show as 9.9.9 and
  // not as a broken file.
  const fs::path other = testing::build_hub_package(temp_ / "other", "quillory-corvane", "9.9.9");
  // Puts a different file under the name, which a check that opens the path a second time would
  // pick up. The rename uses up the other package, so this change can run only once.
  const auto moved = [&] { fs::rename(other, package); };
  for (const auto& change : {std::function<void()>(in_place), std::function<void()>(moved)}) {
    // Restores the genuine package and its signature, which the round before has spoiled.
    place("update.deb");
    ASSERT_EQ(judge(change), "staged cmd-1.deb");
    // Makes sure the hook really ran and changed the caller's file; otherwise the next expectation
    // would prove nothing.
    EXPECT_NE(read_file(package), genuine);
    EXPECT_EQ(read_file(staged_dir() / "cmd-1.deb"), genuine);
    remove_staged(staged_dir() / "cmd-1.deb");
  }
  // dpkg-deb never read a file of the caller's.
  std::istringstream lines(read_file(record));
  // Counted because an empty record would pass the loop without checking anything.
  std::size_t calls = 0;
  for (std::string line; std::getline(lines, line); ++calls) {
    const json entry = json::parse(line);
    ASSERT_TRUE(entry["path"].is_string()) << line;
    EXPECT_FALSE(entry["path"].get<std::string>().starts_with(config_dir_.string())) << line;
    // Stronger than the line before: the path has to lie in the staging folder, not merely outside
    // the caller's.
    EXPECT_TRUE(entry["path"].get<std::string>().starts_with(staged_dir().string())) << line;
  }
  EXPECT_GE(calls, 2u);
}

}  // namespace
}  // namespace corvane::update_service
