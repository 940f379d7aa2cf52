// test-label: net
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/ed25519_signer.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"
#include "update/files.hpp"
#include "util/sha256.hpp"

namespace quelt::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Response;

constexpr const char* kManifestPath = "/linux/stable/manifest.json";

// Bytes that differ from one offset to the next, so that a reordered or repeated chunk shows.
std::string payload(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. Different
  // seeds start from different states, which gives tests two contents of equal length but unequal
  // digest.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte of the state, because the low bits of a generator modulo a power of two
    // repeat after short periods: the lowest bit would merely alternate.
    c = static_cast<char>(state >> 24);
  }
  return out;
}

std::string manifest(const std::string& version, const std::string& bytes, const std::string& url = "") {
  // An empty url becomes a relative file name, such as "Quelt-0.2.0.AppImage", which resolved
  // against the feed's address gives the path that appimage_path returns. Size and digest are
  // computed from the bytes, so a test that wants a mismatch has to serve other bytes than it
  // passed here.
  return R"({"schema":1,"version":")" + version + R"(","build":"7","appimage":{"url":")" +
         (url.empty() ? "Quelt-" + version + ".AppImage" : url) + R"(","size":)" +
         std::to_string(bytes.size()) + R"(,"sha256":")" + util::sha256_hex(bytes) + "\"}}";
}

// The same manifest with the publisher's signature of what it offers.
std::string signed_manifest(const std::string& version, const std::string& bytes,
                            const test::Ed25519Signer& signer) {
  const std::string signature =
      signer.sign_base64(signed_text(*Version::parse(version), bytes.size(), util::sha256_hex(bytes)));
  std::string body = manifest(version, bytes);
  // The body ends in two braces, for "appimage" and for the whole object. Inserting two characters
  // before the end therefore lands just after the closing quote of the sha256 value, and the
  // leading comma continues the object. A change to the tail of manifest() must keep this offset
  // right.
  body.insert(body.size() - 2, R"(,"signature":")" + signature + "\"");  // inside "appimage"
  return body;
}

std::string appimage_path(const std::string& version) {
  return "/linux/stable/Quelt-" + version + ".AppImage";
}

std::string describe(const UpdateResult<std::optional<Ready>>& out) {
  // The error has to be ruled out first: the outer result holds an optional only on success, and
  // that optional is empty when the check found nothing to stage.
  if (!out) return out.error().display();
  return *out ? "ready " + (*out)->version.text() : "none";
}

// A fake AppImage in a temporary folder, the fake service as its feed, and the core's runtime.
struct World {
  std::shared_ptr<rt::Runtime> runtime = test::make_runtime();
  test::TempDir temp;
  test::FakeService service;
  net::HttpClient client = make_client();
  fs::path target;

  explicit World(std::optional<fs::path> folder = std::nullopt) {
    // A given folder replaces the temporary one as the AppImage's home. The constructor writes
    // into it at once, so a test of a read-only folder must build its World first and take the
    // write permission away afterwards.
    target = folder.value_or(temp.path()) / "Quelt_Desktop.AppImage";
    test::write_bytes(target, "the running program");
  }

  static net::HttpClient make_client() {
    net::ClientOptions options;
    // Without a proxy the requests go straight to the fake service, whatever the machine running
    // the tests has configured.
    options.proxy.kind = net::ProxyConfig::Kind::None;
    return *net::HttpClient::create(options);
  }

  std::shared_ptr<Updater> updater(std::optional<SigningKey> key = std::nullopt) {
    // Each call makes a separate Updater whose current version is 0.1.3 and whose slot is empty,
    // while the folder is shared. That is how tests imitate a restart. A failure is thrown because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    auto made = Updater::create(target, service.url(kManifestPath), *Version::parse("0.1.3"), std::move(key));
    if (!made) throw std::runtime_error(made.error().display());
    return *made;
  }

  // The feed offers `version` with `bytes` as its AppImage.
  void offer(const std::string& version, const std::string& bytes) {
    // Feed and AppImage are routed together so that they agree on size and digest. The feed path
    // is the same for every version, so a later offer takes the place of the earlier one.
    service.route("GET", kManifestPath, Response::json(200, manifest(version, bytes)));
    service.route("GET", appimage_path(version), Response::text(200, bytes, "application/octet-stream"));
  }

  UpdateResult<std::optional<Ready>> check(const std::shared_ptr<Updater>& updater) {
    return test::run(*runtime, updater->check(client));
  }

  std::size_t downloads(const std::string& version) const {
    // Counts requests for the AppImage and not for the feed, so a test can tell a reused file from
    // one fetched again.
    return service.requests_to("GET", appimage_path(version)).size();
  }

  // The names in the AppImage's folder that begin with ".", sorted.
  std::vector<std::string> hidden() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      auto name = entry.path().filename().string();
      if (name.starts_with(".")) names.push_back(name);
    }
    // A directory iterator gives entries in no specified order; sorting makes the whole list
    // comparable with ==.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool has_partial() const {
    auto names = hidden();
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); });
  }
};

TEST(UpdaterTest, StagesTheVerifiedDownloadBesideTheAppImage) {
  World world;
  // Several write batches past a flush, served in uneven chunks with pauses.
  const std::string bytes = payload(kFlushStep + 3 * kWriteBatch + 12345);
  world.service.route("GET", kManifestPath, Response::json(200, manifest("0.2.0", bytes)));
  std::vector<std::string> chunks;
  // The step is not a round number, so chunk ends drift against the write batches, and the last
  // chunk is simply whatever is left. This shows bytes lost or repeated where a chunk straddles
  // two batches.
  for (std::size_t at = 0; at < bytes.size(); at += 700'001) chunks.push_back(bytes.substr(at, 700'001));
  world.service.route("GET", appimage_path("0.2.0"), Response::chunked(200, chunks, 5ms));
  auto updater = world.updater();

  auto out = world.check(updater);
  ASSERT_TRUE(out && *out) << describe(out);
  const Ready& ready = **out;
  EXPECT_EQ(ready.path, world.temp.path() / ".Quelt_Desktop.AppImage.update-0.2.0");
  EXPECT_EQ(ready.version.text(), "0.2.0");
  EXPECT_EQ(ready.size, bytes.size());
  EXPECT_EQ(ready.sha256, util::sha256_hex(bytes));
  EXPECT_EQ(test::read_bytes(ready.path), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(ready.path.c_str(), &info), 0);
  // The staged file is readable and writable by its owner only and not yet executable; the execute
  // bits come when apply() installs it.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(updater->ready(), ready);
  EXPECT_EQ(updater->progress(), std::nullopt);
  EXPECT_EQ(world.hidden(), std::vector<std::string>{".Quelt_Desktop.AppImage.update-0.2.0"});
  EXPECT_EQ(test::read_bytes(world.target), "the running program");
}

TEST(UpdaterTest, ARepeatCheckAndARestartReuseTheStagedFile) {
  World world;
  const std::string bytes = payload(200'000);
  world.offer("0.2.0", bytes);
  auto updater = world.updater();
  auto first = world.check(updater);
  ASSERT_TRUE(first && *first) << describe(first);

  auto again = world.check(updater);
  ASSERT_TRUE(again && *again) << describe(again);
  EXPECT_EQ(**again, **first);
  // The second check reads the manifest again but finds the staged file still matching, so the
  // AppImage is not requested a second time.
  EXPECT_EQ(world.downloads("0.2.0"), 1u);

  // A new process: the slot is empty, the kept file is found by its verification.
  auto restarted = world.updater();
  EXPECT_EQ(restarted->ready(), std::nullopt);
  auto found = world.check(restarted);
  ASSERT_TRUE(found && *found) << describe(found);
  EXPECT_EQ(**found, **first);
  EXPECT_EQ(restarted->ready(), **first);
  EXPECT_EQ(world.downloads("0.2.0"), 1u);
  // Two checks by the first updater and one by the restarted one: the feed is read each time, even
  // when the file is reused.
  EXPECT_EQ(world.service.requests_to("GET", kManifestPath).size(), 3u);

  // A kept file that is no longer the offered one is downloaded again.
  test::write_bytes((*first)->path, payload(200'000, 2));
  // The overwritten file still has 200'000 bytes, only from another seed, so the size matches and
  // the digest has to reveal the change. The new updater starts with an empty slot and must judge
  // the file from the disk alone.
  auto replaced = world.check(world.updater());
  ASSERT_TRUE(replaced && *replaced) << describe(replaced);
  EXPECT_EQ(world.downloads("0.2.0"), 2u);
  EXPECT_EQ(test::read_bytes((*replaced)->path), bytes);
}

TEST(UpdaterTest, ANewerStagedVersionReplacesTheEarlierOne) {
  World world;
  world.offer("0.2.0", payload(1000));
  auto updater = world.updater();
  ASSERT_TRUE(world.check(updater));
  world.offer("0.3.0", payload(2000, 3));
  auto out = world.check(updater);
  ASSERT_TRUE(out && *out) << describe(out);
  EXPECT_EQ(updater->ready()->version.text(), "0.3.0");
  // The exact list also proves that the file staged for 0.2.0 is gone, not merely that the new one
  // exists.
  EXPECT_EQ(world.hidden(), std::vector<std::string>{".Quelt_Desktop.AppImage.update-0.3.0"});
}

TEST(UpdaterTest, AFeedOfferingNothingNewerSweepsEveryUpdateFile) {
  // The running version is 0.1.3, so the first two are equal and older. The release candidate
  // sorts above 0.1.3 by version precedence, yet it too must count as nothing to install.
  for (const std::string offered : {"0.1.3", "0.1.2", "0.2.0-rc.1"}) {
    SCOPED_TRACE(offered);
    World world;
    world.offer("0.2.0", payload(1000));
    auto updater = world.updater();
    ASSERT_TRUE(world.check(updater));
    const fs::path dir = world.temp.path();
    // Only names starting with ".Quelt_Desktop.AppImage.update-" belong to this updater, and the
    // stale partial file is one of them. The next three each miss by one detail: another program's
    // name, "updates" without the dash, and no leading dot. A looser match would delete files that
    // are not its own.
    test::write_bytes(dir / ".Quelt_Desktop.AppImage.update-1234.part", "stale");
    test::write_bytes(dir / ".Other.AppImage.update-0.2.0", "another program's");
    test::write_bytes(dir / ".Quelt_Desktop.AppImage.updates", "not ours either");
    test::write_bytes(dir / "Quelt_Desktop.AppImage.update-0.2.0", "not hidden");

    world.offer(offered, payload(1000, 5));
    auto out = world.check(updater);
    ASSERT_TRUE(out) << describe(out);
    EXPECT_EQ(*out, std::nullopt);
    EXPECT_EQ(updater->ready(), std::nullopt);
    EXPECT_EQ(world.hidden(),
              (std::vector<std::string>{".Other.AppImage.update-0.2.0", ".Quelt_Desktop.AppImage.updates"}));
    // Checked apart because hidden() lists only names that begin with a dot.
    EXPECT_TRUE(fs::exists(dir / "Quelt_Desktop.AppImage.update-0.2.0"));
    EXPECT_EQ(test::read_bytes(world.target), "the running program");
  }
}

// A failed check leaves the earlier staged update staged, in the slot and on disk, and no partial
// file behind.
TEST(UpdaterTest, EachFailureGivesItsTextAndLeavesTheStagedUpdate) {
  const std::string bytes = payload(100'000, 7);
  const std::string good = manifest("0.3.0", bytes);
  const std::string path = appimage_path("0.3.0");
  const std::string n = std::to_string(bytes.size());
  // A row without an appimage response must already fail on the feed. A text ending in " : " is
  // compared as a prefix, since what follows is the network error's own wording; the others must
  // match in full.
  struct Case {
    std::string name;
    Response feed;
    std::optional<Response> appimage;
    std::string text;
  };
  // Trailing spaces leave the JSON valid, so the length, one byte over the limit, is the sole
  // reason to refuse it.
  std::string padded = good;
  padded.resize(kManifestMaxBytes + 1, ' ');
  // Sizes are tried both ways: with an announced length the refusal can come before the body is
  // read, while a chunked response announces none and must be caught by counting. For the 100'000
  // bytes on offer, "one byte too many" serves 60'000 + 40'001 and "one byte too few" 60'000 +
  // 39'999. "wrong digest" has the right length with other contents, so it gets past the size
  // checks.
  std::vector<Case> cases = {
      {"feed moved", Response::empty(301).with_header("Location", "/elsewhere"), std::nullopt,
       "serveur des mises à jour : HTTP 301"},
      {"feed missing", Response::empty(404), std::nullopt, "serveur des mises à jour : HTTP 404"},
      {"feed announced too long", Response::json(200, padded), std::nullopt, "manifeste refusé : trop long"},
      {"feed read too long", Response::chunked(200, {padded.substr(0, 40'000), padded.substr(40'000)}),
       std::nullopt, "manifeste refusé : trop long"},
      {"feed dropped", Response::drop(), std::nullopt, "réseau : "},
      {"unknown schema",
       Response::json(200, R"({"schema":2,"version":"0.3.0","appimage":{"url":"a","size":1,"sha256":"a"}})"),
       std::nullopt, "manifeste refusé : schema 2 inconnu"},
      {"appimage missing", Response::json(200, good), Response::empty(404),
       "serveur des mises à jour : HTTP 404"},
      {"announced length", Response::json(200, good),
       Response::text(200, bytes + "x", "application/octet-stream"),
       "fichier de mise à jour refusé : " + std::to_string(bytes.size() + 1) + " octets annoncés, " + n +
           " attendus"},
      {"one byte too many", Response::json(200, good),
       Response::chunked(200, {bytes.substr(0, 60'000), bytes.substr(60'000) + "x"}),
       "fichier de mise à jour refusé : plus de " + n + " octets"},
      {"one byte too few", Response::json(200, good),
       Response::chunked(200, {bytes.substr(0, 60'000), bytes.substr(60'000, bytes.size() - 60'001)}),
       "fichier de mise à jour refusé : " + std::to_string(bytes.size() - 1) + " octets reçus, " + n +
           " attendus"},
      {"wrong digest", Response::json(200, good),
       Response::text(200, payload(bytes.size(), 8), "application/octet-stream"),
       "fichier de mise à jour refusé : sha256 différent"},
      {"dropped download", Response::json(200, good),
       Response::text(200, bytes, "application/octet-stream").dropped_after(50'000), "réseau : "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    // Every row first stages 0.2.0 successfully in a World of its own; otherwise there would be
    // nothing for the failing check to spare, and one row could influence the next.
    world.offer("0.2.0", payload(1000));
    auto updater = world.updater();
    auto staged = world.check(updater);
    ASSERT_TRUE(staged && *staged);

    world.service.route("GET", kManifestPath, c.feed);
    if (c.appimage) world.service.route("GET", path, *c.appimage);
    auto out = world.check(updater);
    ASSERT_FALSE(out);
    if (c.text.ends_with(" : ")) {
      EXPECT_TRUE(out.error().display().starts_with(c.text)) << out.error().display();
    } else {
      EXPECT_EQ(out.error().display(), c.text);
    }
    EXPECT_EQ(updater->ready(), **staged);
    EXPECT_EQ(updater->progress(), std::nullopt);
    // An exact list of one name: the staged file has survived and the failed download has left no
    // ".part" file beside it.
    EXPECT_EQ(world.hidden(), std::vector<std::string>{".Quelt_Desktop.AppImage.update-0.2.0"});
    EXPECT_EQ(test::read_bytes((*staged)->path), payload(1000));
  }
}

TEST(UpdaterTest, AFeedOfExactlyTheLimitIsRead) {
  World world;
  std::string body = manifest("0.1.3", "x");
  // Padded to the last permitted byte, the counterpart of the one-byte-longer feed refused above.
  // The version equals the running one, so no AppImage is requested and none has to be routed.
  body.resize(kManifestMaxBytes, ' ');
  world.service.route("GET", kManifestPath, Response::json(200, body));
  auto out = world.check(world.updater());
  ASSERT_TRUE(out) << describe(out);
  EXPECT_EQ(*out, std::nullopt);

  // The same without an announced length.
  world.service.route("GET", kManifestPath,
                      Response::chunked(200, {body.substr(0, 1000), body.substr(1000)}));
  out = world.check(world.updater());
  ASSERT_TRUE(out) << describe(out);
}

TEST(UpdaterTest, AnUnwritableFolderIsNotWritable) {
  test::TempDir dir;
  // Declared after the TempDir and so destroyed before it: the mount is detached first, and the
  // folder can then be removed. The flag stays false until a mount has succeeded, so the early
  // skip does not unmount anything.
  struct Unmount {
    fs::path at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{dir.path()};
  // Root is not held back by permission bits, so for root the folder becomes a tmpfs remounted
  // read-only. An ordinary user cannot mount but is stopped by mode 0555.
  const bool root = ::geteuid() == 0;
  if (root) {
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
      GTEST_SKIP() << "no tmpfs mount here";
    unmount.mounted = true;
  }
  World world(dir.path());
  world.offer("0.2.0", payload(1000));
  if (root) {
    // A remount sets the flags anew, so the original ones are repeated along with the read-only
    // flag. It must come after the World has written its AppImage into the folder.
    ASSERT_EQ(
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
        0);
  } else {
    fs::permissions(dir.path(), fs::perms(0555));
  }
  auto out = world.check(world.updater());
  // Write permission returns before the assertions, because a failing ASSERT leaves the test at
  // once and the folder would then be cleaned up while still read-only.
  if (!root) fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<UpdateError::NotWritable>()) << out.error().display();
  // No request for the AppImage: the folder has to prove writable before the download begins.
  EXPECT_EQ(world.downloads("0.2.0"), 0u);
}

TEST(UpdaterTest, AbortingTheCheckMidDownloadDeletesThePartialFile) {
  // Aborted while the first batches are written, and once the file is being flushed.
  for (const std::size_t sent : {kWriteBatch + 1000, kFlushStep + 2 * kWriteBatch + 1000}) {
    SCOPED_TRACE(sent);
    World world;
    const std::string bytes = payload(kFlushStep + 4 * kWriteBatch);
    world.service.route("GET", kManifestPath, Response::json(200, manifest("0.2.0", bytes)));
    auto stream = std::make_shared<test::BodyStream>();
    world.service.route("GET", appimage_path("0.2.0"),
                        Response::streaming(200, "application/octet-stream", stream));
    auto updater = world.updater();
    // Spawned instead of run through World::check, which would wait for the result; the test needs
    // its own thread to feed the stream and then abort.
    auto task = rt::spawn(world.runtime->executor(), updater->check(world.client));
    ASSERT_TRUE(stream->wait_until_open(20s));
    stream->send(bytes.substr(0, sent));
    // Waits until exactly the sent bytes are counted, including the 1000 that do not fill a batch.
    // The stream sends nothing more after that, so progress stays put for the reads below.
    ASSERT_TRUE(test::eventually([&] {
      auto progress = updater->progress();
      return progress && progress->received == sent;
    }));
    EXPECT_EQ(updater->progress()->total, bytes.size());
    EXPECT_EQ(updater->progress()->version.text(), "0.2.0");
    EXPECT_TRUE(world.has_partial());

    task.abort();
    // The task's frames unwind on its strand while the pool's jobs return: wait for both ends.
    EXPECT_TRUE(test::eventually([&] { return world.hidden().empty() && !updater->progress(); }));
    EXPECT_EQ(updater->ready(), std::nullopt);
  }
}

TEST(UpdaterTest, VerifyComparesSizeThenDigest) {
  test::TempDir dir;
  // Two whole blocks and a tail of 17 bytes, so a reader that dropped the last short block would
  // get another digest.
  const std::string bytes = payload(kVerifyBlock * 2 + 17);
  const fs::path file = dir / "f";
  test::write_bytes(file, bytes);
  const std::string digest = util::sha256_hex(bytes);
  EXPECT_TRUE(verify(file, bytes.size(), digest));
  // The digest is the right one here; the size alone, one too large, decides the error text.
  EXPECT_EQ(verify(file, bytes.size() + 1, digest).error().display(),
            "fichier de mise à jour refusé : taille différente");
  // Compared as text: the same digest in upper case is refused.
  std::string upper = digest;
  const auto letter = upper.find_first_of("abcdef");
  // A digest made only of decimal digits would have no upper-case form, and the comparison would
  // then test nothing.
  ASSERT_NE(letter, std::string::npos);
  upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
  EXPECT_EQ(verify(file, bytes.size(), upper).error().display(),
            "fichier de mise à jour refusé : sha256 différent");
  EXPECT_EQ(verify(file, bytes.size(), digest.substr(1)).error().display(),
            "fichier de mise à jour refusé : sha256 différent");
  // A file that cannot be opened is a File error, not a refusal of its contents.
  EXPECT_TRUE(verify(dir / "missing", 1, digest).error().is<UpdateError::File>());
  // A link planted at the staged name is not taken for the file.
  fs::create_symlink(file, dir / "link");
  // The link leads to a file that passes with this very size and digest, so the refusal can only
  // come from its being a link.
  EXPECT_FALSE(verify(dir / "link", bytes.size(), digest));
}

TEST(UpdaterTest, NamesAndPathsFollowTheAppImage) {
  auto updater = *Updater::create("/opt/apps/Quelt.AppImage", "https://u.example/linux/stable/manifest.json",
                                  *Version::parse("0.1.3"));
  EXPECT_EQ(updater->name(), "Quelt.AppImage");
  EXPECT_EQ(updater->dir(), "/opt/apps");
  EXPECT_EQ(updater->kept_path(*Version::parse("1.0.0-rc.1")), "/opt/apps/.Quelt.AppImage.update-1.0.0-rc.1");
  // An empty path has neither a file name nor a parent, so a default name and the current folder
  // stand in for them.
  auto bare = *Updater::create("", "https://u.example/m.json", *Version::parse("0.1.3"));
  EXPECT_EQ(bare->name(), "Quelt_Desktop.AppImage");
  EXPECT_EQ(bare->dir(), ".");
  // The byte 0xff cannot occur in UTF-8. In the name it becomes U+FFFD, whose three bytes are EF
  // BF BD, so the name stays valid text.
  auto odd =
      *Updater::create(fs::path("/x/Q\xff.AppImage"), "https://u.example/m.json", *Version::parse("0.1.3"));
  EXPECT_EQ(odd->name(), "Q\xef\xbf\xbd.AppImage");
}

TEST(UpdaterTest, WithAPublisherKeyOnlyASignedOfferIsTaken) {
  World world;
  test::Ed25519Signer publisher;
  auto updater = world.updater(SigningKey::parse(publisher.public_key_base64()));
  const std::string bytes = payload(5000);

  world.offer("0.2.0", bytes);  // unsigned
  auto unsigned_offer = world.check(updater);
  ASSERT_FALSE(unsigned_offer);
  EXPECT_EQ(unsigned_offer.error().display(), "manifeste refusé : signature absente");
  // The missing signature is noticed from the manifest alone, before anything is downloaded or
  // written.
  EXPECT_EQ(world.downloads("0.2.0"), 0u);
  EXPECT_TRUE(world.hidden().empty());

  world.service.route("GET", kManifestPath, Response::json(200, signed_manifest("0.2.0", bytes, publisher)));
  auto staged = world.check(updater);
  ASSERT_TRUE(staged && *staged) << describe(staged);
  EXPECT_EQ(test::read_bytes((*staged)->path), bytes);

  // An unsigned feed can neither sweep the staged file nor offer another one.
  for (const std::string& body :
       {manifest("0.1.3", "x"), signed_manifest("0.3.0", bytes, test::Ed25519Signer()), [&] {
          // The genuine signature of 0.2.0 offered as 0.3.0.
          std::string copied = signed_manifest("0.2.0", bytes, publisher);
          // Changes the first match, which is the version field; the url still names 0.2.0. Size
          // and digest are unchanged, so the version inside the signed text is what makes the
          // signature fail.
          copied.replace(copied.find("0.2.0"), 5, "0.3.0");
          return copied;
        }()}) {
    SCOPED_TRACE(body);
    world.service.route("GET", kManifestPath, Response::json(200, body));
    auto refused = world.check(updater);
    ASSERT_FALSE(refused);
    // Compared as a prefix because the first body has no signature and the other two have an
    // invalid one, which end in different words.
    EXPECT_TRUE(refused.error().display().starts_with("manifeste refusé : signature "))
        << refused.error().display();
    EXPECT_EQ(updater->ready(), **staged);
    // Version 0.1.3 would sweep the staged file if it were believed, as it does without a key. The
    // signature must therefore be checked before the version is acted on.
    EXPECT_EQ(world.hidden(), std::vector<std::string>{".Quelt_Desktop.AppImage.update-0.2.0"});
  }
}

TEST(UpdaterTest, FromEnvTakesThePublisherKeyFromItsSetting) {
  test::TempDir dir;
  const fs::path file = dir / "Quelt.AppImage";
  test::write_bytes(file, "x");
  test::ScopedEnv appimage("APPIMAGE", file.string());
  test::ScopedEnv feed("QUELT_DESKTOP_UPDATE_URL", "http://127.0.0.1:9/linux/stable/manifest.json");
  test::LogCapture log;
  {
    test::ScopedEnv key("QUELT_DESKTOP_UPDATE_KEY", std::nullopt);
    auto updater = Updater::from_env();
    ASSERT_NE(updater, nullptr);
    EXPECT_FALSE(updater->key());
  }
  {
    // An empty key setting counts like an absent one: the updater is made and simply has no key.
    test::ScopedEnv key("QUELT_DESKTOP_UPDATE_KEY", "");
    auto updater = Updater::from_env();
    ASSERT_NE(updater, nullptr);
    EXPECT_FALSE(updater->key());
  }
  {
    test::Ed25519Signer publisher;
    test::ScopedEnv key("QUELT_DESKTOP_UPDATE_KEY", publisher.public_key_base64());
    auto updater = Updater::from_env();
    ASSERT_NE(updater, nullptr);
    ASSERT_TRUE(updater->key());
    EXPECT_EQ(util::base64_encode(updater->key()->raw()), publisher.public_key_base64());
  }
  // The capture covers all blocks so far, so this has to stand before the bad key adds its line.
  EXPECT_TRUE(log.lines().empty());
  {
    test::ScopedEnv key("QUELT_DESKTOP_UPDATE_KEY", "not a key");
    // A key that cannot be parsed gives no updater at all, and not one that would take unsigned
    // offers.
    EXPECT_EQ(Updater::from_env(), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "updates: feed refused (manifeste refusé : clé de publication illisible)"});
  }
}

TEST(UpdaterTest, FromEnvNeedsTheRunningAppImageAndAnAcceptableFeed) {
  test::TempDir dir;
  const fs::path file = dir / "Quelt.AppImage";
  test::write_bytes(file, "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(file, dir / "link.AppImage");
  test::LogCapture log;
  {
    test::ScopedEnv feed("QUELT_DESKTOP_UPDATE_URL", "http://127.0.0.1:9/linux/stable/manifest.json");
    // Unset, empty, a folder and a missing file all mean that no AppImage is running. That is an
    // ordinary way to start, so it ends without an updater and without a log line.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>((dir / "folder").string()),
                                             std::optional<std::string>((dir / "missing").string())}) {
      test::ScopedEnv appimage("APPIMAGE", value);
      EXPECT_EQ(Updater::from_env(), nullptr);
    }
    EXPECT_TRUE(log.lines().empty());

    test::ScopedEnv appimage("APPIMAGE", (dir / "link.AppImage").string());
    auto updater = Updater::from_env();
    ASSERT_NE(updater, nullptr);
    // The link is resolved to the real file, so staging and the later rename happen in that file's
    // folder and do not replace the link.
    EXPECT_EQ(updater->target(), fs::canonical(file));
    EXPECT_EQ(updater->feed().serialize(), "http://127.0.0.1:9/linux/stable/manifest.json");
    EXPECT_EQ(updater->current().text(), "0.1.3");
  }
  test::ScopedEnv appimage("APPIMAGE", file.string());
  {
    // With no setting a built-in https feed is used. An empty setting, in the next block, is
    // refused instead, unlike the empty publisher key.
    test::ScopedEnv feed("QUELT_DESKTOP_UPDATE_URL", std::nullopt);
    auto updater = Updater::from_env();
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->feed().scheme(), "https");
    EXPECT_TRUE(updater->feed().path().ends_with("/linux/stable/manifest.json"));
  }
  {
    test::ScopedEnv feed("QUELT_DESKTOP_UPDATE_URL", "");
    EXPECT_EQ(Updater::from_env(), nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"updates: feed refused (manifeste refusé : adresse du manifeste)"});
  }
  // Emptied so that the next comparison sees just the line logged by its own call.
  log.clear();
  {
    // Plain http was accepted above for the loopback address; another host, even on a private
    // network, must be reached over https.
    test::ScopedEnv feed("QUELT_DESKTOP_UPDATE_URL", "http://192.168.1.10/manifest.json");
    EXPECT_EQ(Updater::from_env(), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "updates: feed refused (manifeste refusé : adresse qui n'est pas https://)"});
  }
}

}  // namespace
}  // namespace quelt::update

namespace quelt::update {
namespace {

// A fake AppImage with an update to 0.2.0 staged beside it.
struct Staged {
  World world;
  std::string bytes = payload(300'000, 7);
  std::shared_ptr<Updater> updater;

  explicit Staged(std::optional<fs::path> folder = std::nullopt) : world(folder) {
    world.offer("0.2.0", bytes);
    updater = world.updater();
    auto out = world.check(updater);
    // Thrown because a constructor cannot use ASSERT; a test built on Staged never runs without a
    // staged update.
    if (!out || !*out) throw std::runtime_error("not staged");
  }
  // Worked out from the name and not from ready(), so it still gives the path after the slot has
  // been emptied.
  fs::path staged() const { return updater->kept_path(*Version::parse("0.2.0")); }
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // Zero for a file that cannot be examined, a mode none of the tests expect, so a missing file
  // shows up as a mismatch.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(UpdaterApplyTest, InstallsTheStagedFileByARenameWithTheAppImagesMode) {
  const struct {
    mode_t before, after;
  } cases[] = {{0700, 0755}, {0775, 0775}, {04755, 04755}, {0744, 0755}};
  // Each expected mode is the old one with 0755 added: 0700 | 0755 gives 0755, while 0775 and
  // 04755 keep their extra bits. The chmod follows the staging, so the mode has to be read when
  // apply() runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Staged s;
    ASSERT_EQ(::chmod(s.world.target.c_str(), c.before), 0);
    struct stat staged {};
    ASSERT_EQ(::stat(s.staged().c_str(), &staged), 0);

    test::LogCapture logs;
    auto out = s.updater->apply();
    ASSERT_TRUE(out && *out) << (out ? "nothing" : out.error().display());
    EXPECT_EQ((*out)->text(), "0.2.0");
    EXPECT_EQ(test::read_bytes(s.world.target), s.bytes);
    EXPECT_EQ(mode_of(s.world.target), c.after);
    struct stat installed {};
    ASSERT_EQ(::stat(s.world.target.c_str(), &installed), 0);
    EXPECT_EQ(installed.st_ino, staged.st_ino);  // moved, not copied
    EXPECT_EQ(s.world.hidden(), std::vector<std::string>{});
    EXPECT_EQ(s.updater->ready(), std::nullopt);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{});

    // A second install finds nothing staged and touches nothing.
    auto again = s.updater->apply();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_EQ(test::read_bytes(s.world.target), s.bytes);
  }
}

TEST(UpdaterApplyTest, NothingStagedTouchesNothing) {
  World world;
  auto updater = world.updater();
  ::chmod(world.target.c_str(), 0700);
  // Time and mode both bear witness: an install would have widened 0700 to 0755 and put another
  // file in place.
  const auto before = fs::last_write_time(world.target);
  test::LogCapture logs;
  auto out = updater->apply();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::nullopt);
  EXPECT_EQ(test::read_bytes(world.target), "the running program");
  EXPECT_EQ(mode_of(world.target), 0700u);
  EXPECT_EQ(fs::last_write_time(world.target), before);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST(UpdaterApplyTest, AStagedFileChangedSinceItsDownloadIsDeleted) {
  const struct {
    const char* name;
    bool same_size;
    const char* text;
  } cases[] = {{"bytes", true, "fichier de mise à jour refusé : sha256 différent"},
               {"length", false, "fichier de mise à jour refusé : taille différente"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Staged s;
    std::string altered = s.bytes;
    // Flipping one bit keeps the length at 300'000, so only the digest differs; appending "x"
    // makes 300'001, which the size check catches first.
    if (c.same_size) altered[1000] ^= 1;
    else altered += "x";
    test::write_bytes(s.staged(), altered);
    auto out = s.updater->apply();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<UpdateError::Rejected>());
    EXPECT_EQ(out.error().display(), c.text);
    // Contents that no longer match are of no further use, so both the file and the slot are
    // cleared and a later check has to download afresh.
    EXPECT_FALSE(fs::exists(s.staged()));
    EXPECT_EQ(s.updater->ready(), std::nullopt);
    EXPECT_EQ(test::read_bytes(s.world.target), "the running program");
  }
  // Gone altogether: a file error, and nothing staged any more.
  Staged s;
  fs::remove(s.staged());
  auto out = s.updater->apply();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<UpdateError::File>()) << out.error().display();
  EXPECT_EQ(s.updater->ready(), std::nullopt);
}

TEST(UpdaterApplyTest, AnUnreadableAppImageKeepsTheUpdateStaged) {
  Staged s;
  const auto ready = s.updater->ready();
  fs::remove(s.world.target);
  auto out = s.updater->apply();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<UpdateError::File>()) << out.error().display();
  // The error kind is the same File as for a vanished staged file, but the outcome is the reverse:
  // the fault lies with the AppImage, so the verified download is kept for another try.
  EXPECT_EQ(s.updater->ready(), ready);
  EXPECT_EQ(test::read_bytes(s.staged()), s.bytes);
  EXPECT_FALSE(fs::exists(s.world.target));
}

TEST(UpdaterApplyTest, AFolderThatRefusesTheRenameKeepsTheUpdateStaged) {
  test::TempDir dir;
  struct Unmount {
    fs::path at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{dir.path()};
  const bool root = ::geteuid() == 0;
  if (root) {
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
      GTEST_SKIP() << "no tmpfs mount here";
    unmount.mounted = true;
  }
  // Staging needs a writable folder, so it comes before the remount or the chmod. Being declared
  // after the unmount guard, this object is destroyed while the mount still exists.
  Staged s(dir.path());
  const auto ready = s.updater->ready();
  if (root) {
    ASSERT_EQ(
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
        0);
  } else {
    fs::permissions(dir.path(), fs::perms(0555));
  }
  auto out = s.updater->apply();
  if (!root) fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<UpdateError::NotWritable>()) << out.error().display();
  // The staged file can still be read and verified in a read-only folder; the rename is what
  // fails. Nothing is wrong with the download, so slot, staged file and running program all stay
  // as they were.
  EXPECT_EQ(s.updater->ready(), ready);
  EXPECT_EQ(test::read_bytes(s.staged()), s.bytes);
  EXPECT_EQ(test::read_bytes(s.world.target), "the running program");
}

}  // namespace
}  // namespace quelt::update
