/*
 * Runs the SQLite wrapper against real database files and checks values, error codes and locking
 * through its public calls. Each test opens a file in the fixture's temporary directory, builds
 * its own tables, and reads the outcome back with typed queries. Results carry either a value or
 * an error, and sqlite_code turns such an error into the number the tests compare. Later tests
 * depend on lifetimes: transaction guards and cached statements act when their scope ends, so the
 * inner blocks are part of what is tested.
 */
#include "sqlite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelt::sqlite {
namespace {

using namespace std::string_literals;

// Tests that call open_db twice get two connections to the same file, which the locking and
// snapshot tests need. GoogleTest builds a fresh fixture for each test, so no table carries over.
class SqliteTest : public ::testing::Test {
 protected:
  // Uses EXPECT because a fatal ASSERT may only stand in a function that returns void.
  Connection open_db() {
    auto conn = Connection::open(m_dir / "test.sqlite", kOpenReadWriteCreate);
    EXPECT_TRUE(conn.has_value()) << conn.error().debug();
    return std::move(*conn);
  }
  // Outlives the connections, which are locals of the test bodies and close before the fixture is
  // destroyed.
  test::TempDir m_dir;
};

// Gives -1 for an error of another kind. SQLite's result codes are not negative, so a comparison
// with an expected code then fails instead of reading through a null pointer.
int sqlite_code(const error::Error& error) {
  const auto* sqlite = error.get<error::Sqlite>();
  return sqlite != nullptr ? sqlite->error.code() : -1;
}

// The inserts get rowids 1 to 9 in order, and the queries below rely on those numbers. A new
// insert in the middle would shift every later lookup.
TEST_F(SqliteTest, ValuesRoundTripThroughParameters) {
  auto conn = open_db();
  // Without a declared type the column has no affinity that converts values, so each keeps the
  // storage class it was bound with.
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v)"));
  // Every value is stored through a parameter and read back with its own type.
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", std::int64_t{-9'000'000'000'000}));
  // This is 9223372036854775807, the largest value SQLite's signed 64-bit integer holds. The full
  // unsigned maximum is refused in MisusesAreRefused.
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", std::numeric_limits<std::uint64_t>::max() / 2));
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", true));
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", 2.5));
  // The s suffix keeps the length, so the text does not end at its embedded NUL. The quote and the
  // SQL after it must be stored as plain data.
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", "a\0b'); DROP TABLE t; --"s));
  // A default string_view has a null data pointer, yet it must be stored as empty text and not as
  // NULL. Row 6 proves it: joining NULL with || gives NULL, whereas empty text gives "text:".
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", std::string_view()));
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", Blob{0, 1, 255}));
  // The same rule for an empty blob: typeof in row 8 must say "blob", not "null".
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", Blob{}));
  ASSERT_TRUE(conn.execute("INSERT INTO t (v) VALUES (?1)", std::optional<std::string>{}));

  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT v FROM t WHERE rowid = ?1", 1).value(), -9'000'000'000'000);
  EXPECT_EQ(conn.query_one<std::uint64_t>("SELECT v FROM t WHERE rowid = 2").value(),
            std::numeric_limits<std::uint64_t>::max() / 2);
  EXPECT_EQ(conn.query_one<bool>("SELECT v FROM t WHERE rowid = 3").value(), true);
  EXPECT_EQ(conn.query_one<double>("SELECT v FROM t WHERE rowid = 4").value(), 2.5);
  EXPECT_EQ(conn.query_one<std::string>("SELECT v FROM t WHERE rowid = 5").value(),
            "a\0b'); DROP TABLE t; --"s);
  EXPECT_EQ(conn.query_one<std::string>("SELECT typeof(v) || ':' || v FROM t WHERE rowid = 6").value(),
            "text:");
  EXPECT_EQ(conn.query_one<Blob>("SELECT v FROM t WHERE rowid = 7").value(), (Blob{0, 1, 255}));
  EXPECT_EQ(conn.query_one<std::string>("SELECT typeof(v) FROM t WHERE rowid = 8").value(), "blob");
  EXPECT_EQ(conn.query_one<std::optional<std::string>>("SELECT v FROM t WHERE rowid = 9").value(),
            std::nullopt);
  // All nine rows are still there, so the DROP TABLE inside the fifth value was never run.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM t").value(), 9);
}

// Each case pairs a query with a reader and says whether the read may succeed. SQLite itself would
// convert between types; the wrapper must refuse instead.
TEST_F(SqliteTest, ColumnsAreStrictlyTyped) {
  auto conn = open_db();
  struct Case {
    const char* sql;
    // The lambdas below capture nothing, so they convert to this plain function pointer and fit in
    // one table.
    bool (*read)(Connection&, const char*);
    bool ok;
  };
  auto as_i64 = [](Connection& c, const char* sql) { return c.query_one<std::int64_t>(sql).has_value(); };
  auto as_i32 = [](Connection& c, const char* sql) { return c.query_one<std::int32_t>(sql).has_value(); };
  auto as_u32 = [](Connection& c, const char* sql) { return c.query_one<std::uint32_t>(sql).has_value(); };
  auto as_text = [](Connection& c, const char* sql) { return c.query_one<std::string>(sql).has_value(); };
  auto as_real = [](Connection& c, const char* sql) { return c.query_one<double>(sql).has_value(); };
  auto as_opt = [](Connection& c, const char* sql) {
    return c.query_one<std::optional<std::int64_t>>(sql).has_value();
  };
  // The integer cases sit at the edges of their ranges: 2147483648 is one above the int32 maximum,
  // -2147483648 is exactly its minimum, and 4294967295 is exactly the uint32 maximum. The text
  // '12' is refused as an integer although it looks like one, while the integer 2 may be read as a
  // double. An optional accepts NULL but stays strict about other types.
  const Case cases[] = {
      {"SELECT NULL", as_i64, false},       {"SELECT NULL", as_opt, true},
      {"SELECT 'x'", as_opt, false},        {"SELECT '12'", as_i64, false},
      {"SELECT 12", as_text, false},        {"SELECT 1.5", as_i64, false},
      {"SELECT 2", as_real, true},          {"SELECT 2147483648", as_i32, false},
      {"SELECT -2147483648", as_i32, true}, {"SELECT -1", as_u32, false},
      {"SELECT 4294967295", as_u32, true},  {"SELECT X'00'", as_text, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(conn, c.sql), c.ok) << c.sql;

  auto err = conn.query_one<std::int64_t>("SELECT NULL AS gone");
  ASSERT_FALSE(err);
  EXPECT_EQ(sqlite_code(err.error()), SQLITE_MISMATCH);
}

// A missing row and a NULL column are different outcomes: query_one reports the first as a no-row
// error, query_optional as nullopt, and NULL needs an optional column type.
TEST_F(SqliteTest, QueriesTellMissingRowsApart) {
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES ('x', 1), ('y', NULL);"));

  auto none = conn.query_one<std::string>("SELECT a FROM t WHERE a = ?1", "z");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_row());

  EXPECT_EQ(conn.query_optional<std::string>("SELECT a FROM t WHERE a = ?1", "z").value(), std::nullopt);
  auto [a, b] =
      conn.query_one<std::string, std::optional<std::int64_t>>("SELECT a, b FROM t WHERE a = ?1", "y")
          .value();
  EXPECT_EQ(a, "y");
  EXPECT_EQ(b, std::nullopt);

  auto all = conn.query_all<std::string, std::optional<int>>("SELECT a, b FROM t ORDER BY a").value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::make_tuple("x"s, std::optional<int>(1)));

  // A failing column in a tuple row fails the whole row.
  EXPECT_FALSE((conn.query_one<std::string, std::int64_t>("SELECT a, b FROM t WHERE a = 'y'")));
}

TEST_F(SqliteTest, MisusesAreRefused) {
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a)"));
  // Holds the finished result, so each statement has already run by the time the loop looks at it.
  struct Case {
    const char* what;
    Result<std::int64_t> result;
    int code;
  };
  // The initializers run from top to bottom on the same table. A case that wrongly succeeded would
  // leave a row for the count below to find, or drop the table.
  const Case cases[] = {
      {"too few parameters", conn.execute("INSERT INTO t VALUES (?1)"), SQLITE_RANGE},
      {"too many parameters", conn.execute("INSERT INTO t VALUES (?1)", 1, 2), SQLITE_RANGE},
      {"two statements", conn.execute("INSERT INTO t VALUES (1); DROP TABLE t"), SQLITE_MISUSE},
      {"empty text", conn.execute("  "), SQLITE_MISUSE},
      {"unsigned beyond int64",
       conn.execute("INSERT INTO t VALUES (?1)", std::numeric_limits<std::uint64_t>::max()), SQLITE_RANGE},
      {"syntax", conn.execute("INSERT INTO"), SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(sqlite_code(c.result.error()), c.code) << c.what << ": " << c.result.error().debug();
  }
  // Zero rows also shows that the two-statement text was refused before its first INSERT took
  // effect.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM t").value(), 0);
  // A trailing semicolon and blanks are one statement.
  EXPECT_TRUE(conn.execute("INSERT INTO t VALUES (1);  \n"));
}

TEST_F(SqliteTest, ErrorsCarryExtendedCodesAndMessages) {
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a TEXT UNIQUE)"));
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", "k"));
  auto dup = conn.execute("INSERT INTO t VALUES (?1)", "k");
  ASSERT_FALSE(dup);
  // The extended code names the kind of constraint: 2067 is the primary code 19 plus 8 * 256. A
  // wrapper reporting primary codes would give 19 and fail here.
  EXPECT_EQ(sqlite_code(dup.error()), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().display(), "base locale : UNIQUE constraint failed: t.a");

  // The first statement is valid and the second repeats the key "k", so the error has to come from
  // a later statement of the batch.
  auto batch = conn.exec("INSERT INTO t VALUES ('m'); INSERT INTO t VALUES ('k');");
  ASSERT_FALSE(batch);
  EXPECT_EQ(sqlite_code(batch.error()), SQLITE_CONSTRAINT_UNIQUE);

  // The create flag makes a missing file but not its missing parent directories.
  auto missing = Connection::open(m_dir / "no" / "such" / "dir.sqlite", kOpenReadWriteCreate);
  ASSERT_FALSE(missing);
  EXPECT_EQ(sqlite_code(missing.error()), SQLITE_CANTOPEN);
  EXPECT_EQ(missing.error().display(), "base locale : unable to open database file");

  // SQLite takes the file name as a NUL-terminated string, so passing this on would open "a"
  // instead. It must be refused as a SQLite error.
  auto nul = Connection::open(std::filesystem::path("a\0b"s), kOpenReadWriteCreate);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is<error::Sqlite>());
}

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a)"));
  {
    // The guard leaves this block without a commit, so its destructor has to undo the insert.
    auto tx = conn.begin(Begin::Deferred).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
    // SQLite turns autocommit off while an explicit transaction is open, which makes it a direct
    // probe for one.
    EXPECT_FALSE(conn.is_autocommit());
  }
  EXPECT_TRUE(conn.is_autocommit());
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = conn.begin(Begin::Immediate).value();
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT a FROM t").value(), 2);
  {
    auto tx = conn.begin(Begin::Immediate).value();
    ASSERT_TRUE(conn.execute("DELETE FROM t"));
    ASSERT_TRUE(tx.rollback());
  }
  // The explicit rollback brought back the row that the DELETE removed.
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM t").value(), 1);

  // A transaction that failed to commit is still rolled back by its guard.
  ASSERT_TRUE(
      conn.exec("CREATE TABLE p (id INTEGER PRIMARY KEY); "
                "CREATE TABLE c (p INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"
                "PRAGMA foreign_keys = ON;"));
  {
    auto tx = conn.begin(Begin::Immediate).value();
    ASSERT_TRUE(conn.execute("INSERT INTO c VALUES (7)"));
    auto committed = tx.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(sqlite_code(committed.error()), SQLITE_CONSTRAINT_FOREIGNKEY);
    // SQLite keeps the transaction open after such a failed commit, which leaves the guard
    // something to roll back.
    EXPECT_FALSE(conn.is_autocommit());
  }
  EXPECT_TRUE(conn.is_autocommit());
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT count(*) FROM c").value(), 0);
}

// Every guard is declared after its connection, so it is destroyed first and can still roll back.
TEST_F(SqliteTest, ImmediateTakesTheWriteLockAtOnce) {
  auto first = open_db();
  auto second = open_db();
  ASSERT_TRUE(first.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a)"));
  // With no timeout a locked database is reported at once instead of being waited for.
  ASSERT_TRUE(second.set_busy_timeout(std::chrono::milliseconds(0)));

  auto held = first.begin(Begin::Immediate).value();
  auto deferred = second.begin(Begin::Deferred);
  EXPECT_TRUE(deferred);  // takes no lock until it reads or writes
  // A third connection is needed because second is already inside a transaction, and SQLite does
  // not nest BEGIN.
  auto immediate = Connection::open(m_dir / "test.sqlite", kOpenReadWriteCreate).value();
  ASSERT_TRUE(immediate.set_busy_timeout(std::chrono::milliseconds(0)));
  auto refused = immediate.begin(Begin::Immediate);
  ASSERT_FALSE(refused);
  // The low byte is the primary code, so an extended busy code passes too: 517 & 0xff is 5,
  // SQLITE_BUSY.
  EXPECT_EQ(sqlite_code(refused.error()) & 0xff, SQLITE_BUSY);
  EXPECT_EQ(refused.error().display(), "base locale : database is locked");
}

TEST_F(SqliteTest, StatementsRunAgainAfterReset) {
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a INTEGER)"));
  auto insert = conn.prepare("INSERT INTO t VALUES (?1)").value();
  // The reset must come before the next bind, because SQLite refuses to bind to a statement that
  // has been stepped and not reset.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(insert.bind_all(i));
    ASSERT_TRUE(insert.run());
    insert.reset();
  }
  EXPECT_EQ(conn.last_insert_rowid(), 3);
  auto select = conn.prepare("SELECT a FROM t ORDER BY a").value();
  int sum = 0;
  while (select.step().value()) sum += select.column<int>(0).value();
  EXPECT_EQ(sum, 6);
}

TEST_F(SqliteTest, CachedStatementsArePreparedOnceAndLentOneAtATime) {
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a INTEGER)"));
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?1)";
  const Statement* first = nullptr;
  for (int i = 1; i <= 3; ++i) {
    auto insert = conn.cached(kInsert).value();
    // The address is only compared, never followed, so it may be kept after the loan ends with the
    // loop pass.
    if (first == nullptr) first = &*insert;
    EXPECT_EQ(&*insert, first);  // the same statement each time
    EXPECT_EQ(insert.execute(i).value(), 1);
  }
  // The same text while it is lent out: another statement, and both run.
  constexpr std::string_view kSelect = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  // Stays on its first row, a = 2, while the inner loan runs the same text with another binding.
  auto outer = conn.cached(kSelect).value();
  ASSERT_TRUE(outer->bind_all(2));
  ASSERT_TRUE(outer->step().value());
  {
    auto inner = conn.cached(kSelect).value();
    EXPECT_NE(&*inner, &*outer);
    EXPECT_EQ(inner.query_all<int>(1).value(), (std::vector<int>{1, 2, 3}));
  }
  // Still 2: the inner loan neither rebound nor moved this statement.
  EXPECT_EQ(outer->column<int>(0).value(), 2);
  // A statement back in the store holds no binding: a count mismatch is still refused.
  EXPECT_FALSE(conn.cached(kInsert).value().execute());
}

TEST_F(SqliteTest, ACachedStatementHoldsNoReadBetweenLoans) {
  auto conn = open_db();
  ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2)"));
  {
    auto select = conn.cached("SELECT a FROM t ORDER BY a").value();
    ASSERT_TRUE(select->step().value());  // left mid-way: the loan's end resets it
  }
  EXPECT_TRUE(conn.is_autocommit());
  // Another connection sees its own write at once, and so does the next loan.
  auto other = open_db();
  ASSERT_TRUE(other.execute("INSERT INTO t VALUES (3)"));
  // A read left open would pin this connection to its older WAL snapshot, and the result would be
  // 1, 2 without the new row.
  EXPECT_EQ(conn.cached("SELECT a FROM t ORDER BY a").value().query_all<int>().value(),
            (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quelt::sqlite
