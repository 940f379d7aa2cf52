/*
 * Runs the Link functions against a real state database and real folders on disk. Creating a link
 * leaves two traces that have to agree, a drive_link row and a .quelt-root file in the folder
 * holding the link's id. The tests check that creation writes both, that a failure leaves no
 * marker behind, and that removal clears the row, the marker and whatever was queued for the link.
 * The last suite needs no database: find_planned searches a plain vector of links.
 */
#include "drive/link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "datadir.hpp"
#include "drive/root.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The database gets a directory of its own, apart from the folders being linked. Tests can then
// check that a folder is empty, or try to link the whole of m_disk, without meeting the database
// files.
class LinkTest : public ::testing::Test {
 protected:
  test::TempDir m_account;
  test::TempDir m_disk;
  sqlite::Connection m_db = datadir::open_state(m_account.path()).value();

  // Accepts a folder that already exists, and creates the parents of a nested path such as
  // "Linked/inside".
  fs::path folder(const std::string& rel) {
    fs::create_directories(m_disk / rel);
    return m_disk / rel;
  }
  static NewLink cellar(const fs::path& root, std::string org = "org1", std::string folder = "root") {
    return NewLink{std::move(org), "space1", root, Zadedo{std::move(folder)}};
  }
  static NewLink source(const fs::path& root, std::string space = "space2", std::string path = "/docs") {
    return NewLink{"org1", std::move(space), root, Source{"src1", std::move(path)}};
  }
  // Gives the error text, or "created". In that case the link really exists afterwards, with its
  // row and marker, and later calls in the same test can collide with it.
  std::string refusal(const NewLink& link, std::string_view remote) {
    auto made = Link::create(m_db, link, remote);
    return made ? "created" : made.error().display();
  }
  std::int64_t count(const std::string& sql) { return m_db.query_one<std::int64_t>(sql).value(); }
};

TEST_F(LinkTest, CreateWritesTheRowAndTheMarkerAndReadsBack) {
  const fs::path real = folder("Real");
  // The link is created through a symlink to show that the resolved path is stored. Overlap checks
  // compare stored paths, and an alias would slip past them.
  fs::create_directory_symlink(real, m_disk / "via");
  // Both paths arrive untidy: "docs//2024/" must become "/docs/2024" and "/x/" must become "/x".
  auto made = Link::create(m_db, source(m_disk / "via", "space2", "docs//2024/"), "/x/");
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(made->id.starts_with("link_"));
  // Skips the five characters of "link_" to reach the UUID.
  EXPECT_TRUE(util::is_uuid(made->id.substr(5)));
  EXPECT_EQ(made->local_root, fs::canonical(real));
  EXPECT_EQ(made->remote_path, "/x");
  EXPECT_EQ(made->kind, (LinkKind{Source{"src1", "/docs/2024"}}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The folder is also remembered by device and inode, which must be those of the real folder.
  EXPECT_EQ(made->root, (local::FileId{st.st_dev, st.st_ino}));
  EXPECT_EQ(test::read_bytes(real / ".quelt-root"), made->id);
  EXPECT_TRUE(root::check_root(real, made->root, made->id));

  auto cellar_link = Link::create(m_db, cellar(folder("Cellar"), "org1", "f42"), "/Compta");
  ASSERT_TRUE(cellar_link);
  EXPECT_EQ(Link::load(m_db, made->id).value(), *made);
  EXPECT_EQ(Link::load(m_db, "link_none").value(), std::nullopt);
  auto all = Link::all_in(m_db).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], *made);
  EXPECT_EQ(all[1], *cellar_link);
  const auto created_at =
      m_db.query_one<std::int64_t>("SELECT created_at FROM drive_link WHERE id = ?1", made->id).value();
  // Times are in milliseconds, so this allows one minute between the insert and the check.
  EXPECT_LE(std::abs(created_at - now_ms()), 60'000);
  EXPECT_EQ(count("SELECT deletions_ok FROM drive_link WHERE kind = 'cellar'"), 0);
}

TEST_F(LinkTest, EveryRefusalInItsOwnWords) {
  const fs::path linked = folder("Linked");
  ASSERT_TRUE(Link::create(m_db, cellar(linked, "org1", "f1"), "/Compta"));
  // This link serves two checks below: its folder is deleted but its stored path still blocks, and
  // its remote path "/" covers everything in org9.
  const fs::path gone = folder("Gone");
  ASSERT_TRUE(Link::create(m_db, cellar(gone, "org9", "f9"), "/"));
  fs::remove_all(gone);
  test::write_bytes(m_disk / "file", "x");
  const std::string linked_text = fs::canonical(linked).string();

  EXPECT_EQ(refusal(cellar(m_disk / "missing"), "/a"), "fichier : No such file or directory (os error 2)");
  EXPECT_EQ(refusal(cellar(m_disk / "file"), "/a"),
            "valeur refusée : le dossier à lier n'est pas un dossier");
  const std::string nested =
      "valeur refusée : ce dossier est déjà dans une liaison, ou en contient une (" + linked_text + ")";
  // The three cases are the linked folder itself, a folder inside it and a folder containing it.
  // They use org2, which has no link yet, so the remote path cannot be what refuses them.
  EXPECT_EQ(refusal(cellar(linked, "org2"), "/a"), nested);
  EXPECT_EQ(refusal(cellar(folder("Linked/inside"), "org2"), "/a"), nested);
  EXPECT_EQ(refusal(cellar(m_disk.path(), "org2"), "/a"), nested);  // the first link met names it
  // A deleted linked folder still blocks, on its stored path.
  fs::create_directories(gone);
  EXPECT_EQ(refusal(cellar(folder("Gone/again"), "org2"), "/a"),
            "valeur refusée : ce dossier est déjà dans une liaison, ou en contient une (" +
                fs::canonical(m_disk.path()).string() + "/Gone)");

  const std::string remote = "valeur refusée : ce dossier du Drive est déjà lié, ou en contient un qui l'est";
  // Overlap counts in both directions and goes by whole components. "/Compta" blocks itself,
  // "/Compta/2024" below it and "/" above it, but not "/Comptabilité", which only begins with the
  // same letters.
  EXPECT_EQ(refusal(cellar(folder("A"), "org1"), "/Compta"), remote);
  EXPECT_EQ(refusal(cellar(folder("B"), "org1"), "/Compta/2024"), remote);
  EXPECT_EQ(refusal(cellar(folder("C"), "org1"), "/"), remote);
  EXPECT_EQ(refusal(cellar(folder("D"), "org9"), "/Anything"), remote);  // org9 linked its top folder
  EXPECT_EQ(refusal(cellar(folder("E"), "org1"), "/Comptabilité"), "created");
  EXPECT_EQ(refusal(cellar(folder("F"), "org2"), "/Compta"), "created");
  EXPECT_EQ(refusal(source(folder("G"), "space1"), "/Compta"), "created");  // another kind never conflicts
  // Refused because of the source link created just above, not the cellar one. The next case
  // differs only in its space, and that is enough to let it through.
  EXPECT_EQ(refusal(source(folder("H"), "space1"), "/Compta/x"), remote);
  EXPECT_EQ(refusal(source(folder("I"), "space3"), "/Compta/x"), "created");

  // An empty marker blocks as well, which is why the message ends with empty brackets. org5 has no
  // link, so only the marker can refuse.
  test::write_bytes(folder("Marked") / ".quelt-root", "");
  EXPECT_EQ(refusal(cellar(m_disk / "Marked", "org5"), "/"),
            "valeur refusée : ce dossier porte le repère d'une autre liaison ()");
  // The id is trimmed for the message only; the file itself must keep its exact bytes.
  test::write_bytes(folder("Marked2") / ".quelt-root", "  link_old\n");
  EXPECT_EQ(refusal(cellar(m_disk / "Marked2", "org6"), "/"),
            "valeur refusée : ce dossier porte le repère d'une autre liaison (link_old)");
  EXPECT_EQ(test::read_bytes(m_disk / "Marked2" / ".quelt-root"), "  link_old\n");
  // Two links from the start plus the four cases that answered "created". A refused attempt leaves
  // no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_link"), 6);
}

TEST_F(LinkTest, ABusyDatabaseFailsTheCreationAndLeavesNoMarker) {
  // Without a short timeout, the creation would wait longer for the lock before giving up.
  ASSERT_TRUE(m_db.set_busy_timeout(50ms));
  auto other = datadir::open_state(m_account.path()).value();
  // An immediate transaction takes the write lock at once and keeps it until the end of the test.
  // Being declared after the connection it uses, it is also destroyed first.
  auto held = other.begin(sqlite::Begin::Immediate).value();
  const fs::path root = folder("Busy");
  auto made = Link::create(m_db, cellar(root), "/");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<error::Sqlite>()) << made.error().debug();
  EXPECT_FALSE(fs::exists(root / ".quelt-root"));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(LinkTest, AFailedInsertTakesItsMarkerBack) {
  // Makes the INSERT itself fail while the database can still be locked for writing, a later point
  // of failure than in the busy test.
  ASSERT_TRUE(m_db.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON drive_link BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  const fs::path root = folder("Refused");
  auto made = Link::create(m_db, cellar(root), "/");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<error::Sqlite>());
  EXPECT_TRUE(fs::is_empty(root));
  // No transaction may stay open after the failure, or the next one begun on this connection would
  // be refused.
  EXPECT_TRUE(m_db.is_autocommit());
}

TEST_F(LinkTest, RowsWrittenByOlderVersionsReadWithTheirDefaults) {
  // The optional columns are NULL and the two times are reversed, so link_b, with created_at 1,
  // must be read first.
  ASSERT_TRUE(
      m_db.execute("INSERT INTO drive_link (id, org_id, space_id, kind, folder_id, source_id, source_path, "
                   "remote_path, local_root, "
                   "root_device, root_index, created_at) VALUES "
                   "('link_a', 'o', 's', 'cellar', NULL, NULL, NULL, '/', '/x', -1, 'not a number', 2), "
                   "('link_b', 'o', 's', 'source', NULL, NULL, NULL, '/', '/y', 5, "
                   "'340282366920938463463374607431768211455', 1)"));
  auto all = Link::all_in(m_db).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "link_b");
  EXPECT_EQ(all[0].kind, (LinkKind{Source{"", "/"}}));
  // The stored text is 2^128 - 1, the largest 128-bit value. It is kept as text because an SQLite
  // integer holds 64 bits.
  EXPECT_EQ(all[0].root.index, ~local::Index{0});
  EXPECT_EQ(all[1].kind, (LinkKind{Zadedo{"root"}}));
  // Text that is not a number reads as 0 instead of failing the whole list.
  EXPECT_EQ(all[1].root.index, local::Index{0});
  // SQLite integers are signed, so a device with its top bit set is stored as a negative number.
  // Here -1 comes back as 2^64 - 1.
  EXPECT_EQ(all[1].root.device, ~std::uint64_t{0});
}

TEST_F(LinkTest, RemoveDeletesRowsSpoolFilesAndItsOwnMarkerOnly) {
  const fs::path root = folder("Root");
  const Link link = Link::create(m_db, cellar(root), "/").value();
  const Link other = Link::create(m_db, cellar(folder("Other"), "org2"), "/").value();
  const fs::path spool = m_account / "spool-1";
  test::write_bytes(spool, "bytes");
  // Queued actions carry no link id; the lane name is what ties them to their link.
  const std::string lane = "drive:" + link.id;
  // k1 names a spool file that exists, k2 holds text that is not JSON and must not stop the
  // removal, and k3 belongs to the other link and must survive.
  for (const auto& [key, link_id, op] :
       {std::tuple{"k1", link.id, std::string(R"({"spool":")") + spool.string() + "\"}"},
        std::tuple{"k2", link.id, std::string("not json")},
        std::tuple{"k3", other.id, std::string(R"({"spool":"/nonexistent"})")}}) {
    ASSERT_TRUE(m_db.execute("INSERT INTO drive_op (key, link_id, op, created_at) VALUES (?1, ?2, ?3, 0)",
                             key, link_id, op));
    ASSERT_TRUE(m_db.execute("INSERT INTO drive_upload (key, state) VALUES (?1, '{}')", key));
  }
  // This upload has no drive_op row. It can be traced to the link only through the queued action
  // with the same key, q1.
  ASSERT_TRUE(m_db.execute("INSERT INTO drive_upload (key, state) VALUES ('q1', '{}')"));
  ASSERT_TRUE(
      m_db.execute("INSERT INTO queue_action (lane, method, path, idempotency_key, created_at) VALUES (?1, "
                   "'POST', '/x', 'q1', 0), "
                   "(?2, 'POST', '/x', 'q2', 0)",
                   lane, "drive:" + other.id));
  // Each text is the rest of an INSERT statement, run once for each link, so the checks after the
  // removal can tell a precise delete from one that empties the table.
  for (const char* table : {"drive_item (link_id, rel_path, is_folder) VALUES (?1, 'a', 0)",
                            "drive_issue (link_id, rel_path, kind, detail, at) VALUES (?1, 'a', 'K', 'd', 0)",
                            "drive_pending (link_id, rel_path) VALUES (?1, 'a')",
                            "drive_hold (link_id, rel_path, code) VALUES (?1, 'a', 'C')"}) {
    ASSERT_TRUE(m_db.execute(std::string("INSERT INTO ") + table, link.id));
    ASSERT_TRUE(m_db.execute(std::string("INSERT INTO ") + table, other.id));
  }

  ASSERT_TRUE(Link::remove(m_db, link.id));
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_FALSE(fs::exists(root / ".quelt-root"));
  EXPECT_TRUE(fs::exists(m_disk / "Other" / ".quelt-root"));
  EXPECT_EQ(Link::load(m_db, link.id).value(), std::nullopt);
  for (const char* table : {"drive_item", "drive_op", "drive_issue", "drive_pending", "drive_hold"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE link_id = '" + link.id + "'"), 0)
        << table;
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE link_id = '" + other.id + "'"), 1)
        << table;
  }
  // Four uploads went in. k1 and k2 go with the link's operations and q1 with its queued action.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_upload"), 1);  // k3, the other link's
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action"), 1);

  // A marker that names another link stays.
  const Link third = Link::create(m_db, cellar(folder("Third"), "org3"), "/").value();
  // Overwrites the marker after creation. Removal has to read the file and compare the id before
  // deleting it, since the folder may now belong to another link.
  test::write_bytes(m_disk / "Third" / ".quelt-root", "link_someone_else\n");
  ASSERT_TRUE(Link::remove(m_db, third.id));
  EXPECT_EQ(test::read_bytes(m_disk / "Third" / ".quelt-root"), "link_someone_else\n");
}

TEST_F(LinkTest, RemovingAnUnknownIdStillClearsItsLane) {
  ASSERT_TRUE(
      m_db.execute("INSERT INTO queue_action (lane, method, path, idempotency_key, created_at) VALUES "
                   "('drive:link_gone', 'PUT', "
                   "'/x', 'g1', 0), ('drive:link_kept', 'PUT', '/x', 'g2', 0)"));
  ASSERT_TRUE(m_db.execute("INSERT INTO drive_upload (key, state) VALUES ('g1', '{}'), ('g2', '{}')"));
  // No drive_link row has this id, yet removal must not stop there. It still finds the action by
  // its lane, and the upload g1 by that action's key, and leaves g2 alone.
  ASSERT_TRUE(Link::remove(m_db, "link_gone"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action WHERE lane = 'drive:link_gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_action"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drive_upload"), 1);
}

TEST_F(LinkTest, AccessorsAndUnknownIds) {
  const Link s = Link::create(m_db, source(folder("S")), "/docs").value();
  const Link c = Link::create(m_db, cellar(folder("C")), "/Compta").value();
  EXPECT_FALSE(Link::folder_access(m_db, s.id).value());
  ASSERT_TRUE(Link::set_folder_access(m_db, s.id, true));
  EXPECT_TRUE(Link::folder_access(m_db, s.id).value());
  ASSERT_TRUE(Link::set_folder_access(m_db, s.id, false));
  // Turning access off writes the word "member" in the column, not a NULL.
  EXPECT_EQ(m_db.query_one<std::string>("SELECT access_mode FROM drive_link WHERE id = ?1", s.id).value(),
            "member");

  ASSERT_TRUE(Link::set_remote_path(m_db, s.id, "moved//here/"));
  ASSERT_TRUE(Link::set_remote_path(m_db, c.id, "/Compta2"));
  auto s2 = Link::load(m_db, s.id).value().value();
  EXPECT_EQ(s2.remote_path, "/moved/here");
  // For a source, the path inside the kind follows the remote path, so both must change together.
  // A cellar link is tied to a folder id, so below only its remote path changes.
  EXPECT_EQ(s2.kind, (LinkKind{Source{"src1", "/moved/here"}}));
  auto c2 = Link::load(m_db, c.id).value().value();
  EXPECT_EQ(c2.remote_path, "/Compta2");
  EXPECT_EQ(c2.kind, (LinkKind{Zadedo{"root"}}));

  EXPECT_EQ(Link::stopped(m_db, c.id).value(), std::nullopt);
  ASSERT_TRUE(m_db.execute("UPDATE drive_link SET stopped = 'ROOT_MOVED' WHERE id = ?1", c.id));
  EXPECT_EQ(Link::stopped(m_db, c.id).value(), "ROOT_MOVED");

  // With an unknown id, reads give false or nothing and writes succeed without effect. A caller
  // cannot tell from these results that the link does not exist.
  EXPECT_FALSE(Link::folder_access(m_db, "link_x").value());
  EXPECT_EQ(Link::stopped(m_db, "link_x").value(), std::nullopt);
  EXPECT_TRUE(Link::set_folder_access(m_db, "link_x", true));
  EXPECT_TRUE(Link::set_remote_path(m_db, "link_x", "/a"));
  // Confirms the unit: the current time in seconds is around 1.7 billion and would fail, while in
  // milliseconds it is a thousand times larger.
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

TEST(FindPlanned, SameFolderSpaceAndTargetOnly) {
  // The organisation and remote path get arbitrary values because the lookup takes neither and
  // must not depend on them.
  auto make = [](std::string id, std::string root, std::string space, LinkKind kind) {
    Link l;
    l.id = std::move(id);
    l.local_root = std::move(root);
    l.space_id = std::move(space);
    l.kind = std::move(kind);
    l.org_id = "any";
    l.remote_path = "/whatever";
    return l;
  };
  // l1 and l3 are the same apart from their ids, so the cases also fix that the first match wins.
  const std::vector<Link> links = {
      make("l1", "/base/Org/Drive", "s1", Zadedo{"f1"}),
      make("l2", "/base/Org/Src", "s2", Source{"src", "/p"}),
      make("l3", "/base/Org/Drive", "s1", Zadedo{"f1"}),
  };
  // An empty found means that no link may match. Most cases change one part of a matching request:
  // the space, the kind or a field of the target. Doubled and trailing slashes still match, but a
  // path without its leading slash does not.
  struct Case {
    const char* folder;
    const char* space;
    LinkKind kind;
    const char* found;
  } cases[] = {
      {"/base/Org/Drive", "s1", Zadedo{"f1"}, "l1"},    {"/base//Org/Drive/", "s1", Zadedo{"f1"}, "l1"},
      {"/base/Org/Drive", "s2", Zadedo{"f1"}, ""},      {"/base/Org/Drive", "s1", Zadedo{"root"}, ""},
      {"/base/Org/Drive", "s1", Source{"f1", "/"}, ""}, {"/base/Org/Src", "s2", Source{"src", "/p"}, "l2"},
      {"/base/Org/Src", "s2", Source{"src", "/q"}, ""}, {"/base/Org/Src", "s2", Source{"other", "/p"}, ""},
      {"base/Org/Src", "s2", Source{"src", "/p"}, ""},
  };
  for (const Case& c : cases) {
    const Link* found = find_planned(links, c.folder, c.space, c.kind);
    EXPECT_EQ(found ? found->id : "", c.found) << c.folder << " " << c.space;
  }
}

}  // namespace
}  // namespace quelt::drive::link
