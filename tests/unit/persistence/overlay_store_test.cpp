// The overlay store, its flush queue and task, and recovery.
#include "persistence/overlay_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "common/log_capture.hpp"
#include "persistence/binary_document.hpp"
#include "persistence/overlay_recovery.hpp"
#include "persistence/overlay_store_flush.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks that writes reach a SQLite file kept per collection and can be read back after a restart.
// Operations go through a sender into a bounded queue, a flush task commits them to an
// OverlayStore in batches, and recovery reads the file, converts its documents to the current
// fields and starts a new task on it. An open store holds its file exclusively, so a test has to
// drop its handles, or close the queue and wait for the task, before it opens the file again. The
// fixture gives each test its own directory and this schema.
std::shared_ptr<const schema::Schema> test_schema() {
  auto s = std::make_shared<schema::Schema>();
  s->name = "books";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  schema::FieldDef year;
  year.name = "year";
  year.type = schema::FieldType::Int32;
  s->fields = {title, year};
  s->prepare();
  return s;
}

// The field ids are positions in test_schema: 0 is title and 1 is year. Changing the order there
// changes what these documents mean.
schema::TypedDocument doc(std::string id, std::string title, std::int32_t year = 2000) {
  return schema::TypedDocument{
      .id = std::move(id), .field_ids = {0, 1}, .values = {std::move(title), year}};
}

// The map sorts documents by key, while tombstones keep the order in which read_all delivers them,
// so comparisons of tombstones also check that order.
struct Stored {
  std::map<std::string, std::vector<std::uint8_t>> docs;
  std::vector<std::string> tombstones;
};

class OverlayStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs that go on at the same time apart, and the test name does so for
    // tests within a run. The removal below clears what an earlier process with the same id may
    // have left.
    dir_ = fs::temp_directory_path() /
           ("overlay_store_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Every test waits for the flush tasks it started: a task closes its database on its own
  // thread, and the close deletes the -wal file under a removal that runs at the same time.
  void TearDown() override {
    // The error_code form turns a failed removal into a test failure instead of an exception.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Records a failure and returns null when the store does not open, so a test that uses the
  // pointer needs its own check. The returned handle keeps the file locked until its last copy is
  // gone.
  std::shared_ptr<OverlayStore> open(std::string_view name = "books") {
    auto store = OverlayStore::open(dir_, name);
    EXPECT_TRUE(store) << store.error().message;
    return store ? *store : nullptr;
  }

  // Each upsert carries the schema that its field ids refer to. The store compares that layout
  // with the one it has recorded and converts its rows when they differ.
  OverlayOp upsert(std::string id, std::string title = "t") {
    return {OverlayOp::Upsert{std::make_shared<const schema::TypedDocument>(doc(id, title)),
                              schema_}};
  }
  static OverlayOp remove(std::string id) { return {OverlayOp::Delete{std::move(id)}}; }
  static OverlayOp purge(std::vector<std::string> ids) { return {OverlayOp::Purge{ids}}; }

  // Keys and values arrive as views, so they are copied into containers that outlive the read.
  static Stored read(OverlayStore& store) {
    Stored out;
    auto st = store.read_all(
        [&](std::string_view key, Bytes value) {
          out.docs[std::string(key)].assign(value.begin(), value.end());
        },
        [&](std::string_view key) { out.tombstones.emplace_back(key); });
    EXPECT_TRUE(st) << st.error().message;
    return out;
  }

  // The document has the three fields of wider_, so the schema passed in has to describe those
  // three.
  OverlayOp upsert_typed(const std::shared_ptr<const schema::Schema>& schema, std::string id) {
    return {OverlayOp::Upsert{std::make_shared<const schema::TypedDocument>(wide_doc(id)), schema}};
  }
  // A document of wider_ (title, year, genre).
  static schema::TypedDocument wide_doc(std::string id) {
    return schema::TypedDocument{.id = std::move(id),
                                 .field_ids = {0, 1, 2},
                                 .values = {std::string("W"), 1999, std::string("g")}};
  }
  // A schema of the named fields, each with a type code.
  static std::shared_ptr<const schema::Schema> schema_with(
      std::vector<std::pair<std::string, std::uint16_t>> fields) {
    auto s = std::make_shared<schema::Schema>();
    s->name = "books";
    for (auto& [name, code] : fields) {
      schema::FieldDef f;
      f.name = name;
      // The result is used without a check, so callers may pass only known type codes.
      f.type = *schema::FieldType::from_code(code);
      s->fields.push_back(f);
    }
    s->prepare();
    return s;
  }
  // Gives the encoding as hex digits for x'..' literals in raw SQL. An empty field list means the
  // fields of schema_.
  std::string hex(const schema::TypedDocument& d, FieldList fields = {}) {
    std::string out;
    const auto bytes = encode_document(d, fields.empty() ? FieldList(schema_->fields) : fields);
    for (auto b : *bytes) out += fmt::format("{:02x}", b);
    return out;
  }
  static std::vector<std::string> ids_of(const std::vector<schema::TypedDocument>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.id);
    return out;
  }
  // The quarantine table of the closed store, as id -> hex value.
  std::map<std::string, std::string> quarantined() {
    std::map<std::string, std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / "overlays" / "books.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // If the table does not exist the prepare fails and the map stays empty, so an absent table
    // and an empty one look the same to the caller.
    if (sqlite3_prepare_v2(db, "SELECT id, hex(doc) FROM overlay_quarantine", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out[std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                        sqlite3_column_bytes(stmt, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      }
    }
    // After a failed prepare stmt is null, which sqlite3_finalize accepts.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    for (auto& [k, v] : out) {
      // SQLite's hex() gives upper-case digits, while the expected values and hex() above use
      // lower case.
      for (auto& ch : v) ch = static_cast<char>(std::tolower(ch));
    }
    return out;
  }

  // Runs raw SQL against a closed store's file.
  void raw_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "overlays" / "books.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(db);
  }

  fs::path dir_;
  std::shared_ptr<const schema::Schema> schema_ = test_schema();
  // schema_ with an optional string field "genre" more.
  std::shared_ptr<const schema::Schema> wider_ =
      schema_with({{"title", 1}, {"year", 2}, {"genre", 1}});
};

TEST_F(OverlayStoreTest, OpenCreatesTheDirectoryAndHoldsTheFileExclusively) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(dir_ / "overlays" / "books.db"));

  // The lock also holds against a second open in the same process, not just against another
  // process.
  auto second = OverlayStore::open(dir_, "books");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Other);
  EXPECT_TRUE(second.error().message.starts_with("Failed to open overlay store ")) << second.error().message;

  // The failed open does not weaken the first handle's lock.
  EXPECT_FALSE(OverlayStore::open(dir_, "books"));
  EXPECT_TRUE(store->flush(std::vector{upsert("a")}));

  // Dropping the only handle releases the lock. The row found after reopening shows that the write
  // made after the refused opens was kept.
  store.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(read(*again).docs.size(), 1u);
}

TEST_F(OverlayStoreTest, RefusesNamesThatLeaveTheDirectoryBeforeTouchingFiles) {
  for (std::string name : {std::string(), std::string("."), std::string(".."),
                           std::string("../x"), std::string("a/b"), std::string("a\\b"),
                           std::string("a\0b", 3), std::string(245, 'n')}) {
    auto store = OverlayStore::open(dir_, name);
    ASSERT_FALSE(store) << name;
    EXPECT_EQ(store.error().kind, ErrorKind::BadRequest) << name;
    // Removal checks the name in the same way. Without that, a name such as ../x could delete a
    // file outside the overlays directory.
    EXPECT_FALSE(remove_overlay_store(dir_, name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "overlays"));
  // 244 bytes is the longest name taken, one less than the name refused above.
  EXPECT_TRUE(OverlayStore::open(dir_, std::string(244, 'n')));
}

TEST_F(OverlayStoreTest, OperationsLeaveDocumentTombstoneOrNeither) {
  // An id ends up in at most one of the two tables. An upsert clears its tombstone, a delete
  // replaces the document by a tombstone even when the id is unknown, and a purge clears both and
  // leaves no trace.
  struct Case {
    const char* name;
    std::vector<OverlayOp> ops;
    std::vector<std::string> docs;
    std::vector<std::string> tombstones;
  };
  std::vector<Case> cases;
  cases.push_back({"upsert then delete", {upsert("a"), remove("a")}, {}, {"a"}});
  cases.push_back({"delete then upsert", {remove("a"), upsert("a")}, {"a"}, {}});
  cases.push_back({"delete of unknown id", {remove("zz")}, {}, {"zz"}});
  cases.push_back({"purge of unknown ids", {purge({"x", "y"})}, {}, {}});
  cases.push_back({"purge clears both", {upsert("a"), remove("b"), purge({"a", "b"})}, {}, {}});
  cases.push_back({"later upsert wins", {upsert("a", "old"), upsert("a", "new")}, {"a"}, {}});
  cases.push_back({"empty id", {upsert(""), remove("b")}, {""}, {"b"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture capture("warn");
    auto store = open();
    ASSERT_TRUE(store);
    // One batch, and the same operations one per batch: the outcome is the same.
    for (bool batched : {true, false}) {
      // The purge names the ids used in the cases, so the second pass starts as empty as the first
      // one did.
      ASSERT_TRUE(store->flush(std::vector{purge({"a", "b", "x", "y", "zz", ""})}));
      if (batched) {
        EXPECT_TRUE(store->flush(c.ops));
      } else {
        // A span of one operation makes each its own batch, so the result cannot depend on
        // operations being merged within a batch.
        for (const auto& op : c.ops) EXPECT_TRUE(store->flush(std::span(&op, 1)));
      }
      Stored s = read(*store);
      std::vector<std::string> docs;
      for (const auto& [k, v] : s.docs) docs.push_back(k);
      EXPECT_EQ(docs, c.docs);
      EXPECT_EQ(s.tombstones, c.tombstones);
    }
    EXPECT_TRUE(capture.events().empty());
    // The handle goes first, so that the file is no longer open when it is removed.
    store.reset();
    ASSERT_TRUE(remove_overlay_store(dir_, "books"));
  }
}

TEST_F(OverlayStoreTest, StoresTheEncodingAndReplacesUnencodableDocumentsByTombstones) {
  auto store = open();
  ASSERT_TRUE(store);
  // A document with an id of 70000 bytes does not encode. The batch still succeeds, with a
  // tombstone stored under that id and one warning logged, and the document beside it is written
  // as usual.
  auto bad = std::make_shared<const schema::TypedDocument>(doc(std::string(70000, 'x'), "t"));
  log::LogCapture capture("warn");
  ASSERT_TRUE(store->flush(std::vector{upsert("a", "first"),
                                       OverlayOp{OverlayOp::Upsert{bad, schema_}}}));
  Stored s = read(*store);
  ASSERT_EQ(s.docs.size(), 1u);
  EXPECT_EQ(s.docs["a"], *encode_document(doc("a", "first"), schema_->fields));
  EXPECT_EQ(s.tombstones, std::vector<std::string>{std::string(70000, 'x')});
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST_F(OverlayStoreTest, AFreshStoreHoldsNoTableAndAnEmptyFlushOpensNoTransaction) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->flush({}));
  Stored s = read(*store);
  EXPECT_TRUE(s.docs.empty());
  EXPECT_TRUE(s.tombstones.empty());
  store.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "overlays" / "books.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // sqlite_schema has one row for each table, index or view. A count of 0 shows that opening, an
  // empty flush and a read create none, so the tables come with the first batch that holds
  // something.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(OverlayStoreTest, AFileThatIsNotADatabaseIsMovedAsideAndReplaced) {
  fs::create_directories(dir_ / "overlays");
  // These bytes lack the header that every SQLite database starts with, so SQLite does not accept
  // the file as one.
  std::ofstream(dir_ / "overlays" / "books.db", std::ios::binary) << std::string(5000, 'z');
  log::LogCapture capture("error");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(capture.events().size(), 1u);
  int moved = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "overlays")) {
    // The damaged file is renamed and not deleted, so its bytes are still there to look at.
    if (e.path().filename().string().starts_with("books.db.corrupt-")) ++moved;
  }
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(store->flush(std::vector{upsert("a")}));
}

TEST_F(OverlayStoreTest, AStoreWhoseTablesAreDamagedIsMovedAsideAndReplaced) {
  // Each statement leaves a sound SQLite database whose table has the wrong shape. Reading pages
  // would not show such damage; the columns, the key types and the kind of object have to be
  // compared.
  const struct {
    const char* name;
    const char* sql;
  } cases[] = {
      {"renamed column",
       "DROP TABLE overlay_docs; CREATE TABLE overlay_docs(id BLOB PRIMARY KEY NOT NULL, "
       "body BLOB NOT NULL) WITHOUT ROWID"},
      {"extra column",
       "DROP TABLE overlay_docs; CREATE TABLE overlay_docs(id BLOB PRIMARY KEY NOT NULL, "
       "doc BLOB NOT NULL, extra BLOB) WITHOUT ROWID"},
      {"integer key",
       "DROP TABLE tombstones; CREATE TABLE tombstones(id INTEGER PRIMARY KEY, doc BLOB)"},
      {"view", "DROP TABLE tombstones; CREATE VIEW tombstones AS SELECT x'61' AS id, x'' AS doc"},
      {"layout table with an integer key",
       "DROP TABLE overlay_meta; CREATE TABLE overlay_meta(id INTEGER PRIMARY KEY, doc BLOB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without a directory keeps files moved aside in one case out of the next one's
    // count.
    fs::remove_all(dir_ / "overlays");
    {
      auto store = open();
      // A first batch is needed because it creates the tables that the statements then drop.
      ASSERT_TRUE(store->flush(std::vector{upsert("a")}));
    }
    raw_sql(c.sql);
    log::LogCapture capture("warn");
    auto recovered = recover_overlay(dir_, "books", schema_->fields, 0);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_TRUE(recovered->contents.docs.empty());
    EXPECT_TRUE(recovered->contents.tombstones.empty());
    auto moved_events = capture.find("Moved unreadable overlay store aside");
    ASSERT_EQ(moved_events.size(), 1u);
    EXPECT_EQ(moved_events[0].level, log::Level::Error);
    EXPECT_EQ(capture.events().size(), 1u);
    std::vector<fs::path> moved;
    for (const auto& e : fs::directory_iterator(dir_ / "overlays")) {
      if (e.path().filename().string().starts_with("books.db.corrupt-")) moved.push_back(e.path());
    }
    ASSERT_EQ(moved.size(), 1u);
    // The new store takes writes.
    recovered->flush.sender.offer(upsert("b"));
    recovered->flush.sender.close();
    ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 5s));
    EXPECT_EQ(read(*open()).docs.count("b"), 1u);
  }
}

TEST_F(OverlayStoreTest, RemoveDeletesTheStoreAndIgnoresAMissingOne) {
  EXPECT_TRUE(remove_overlay_store(dir_, "books"));
  auto store = open();
  ASSERT_TRUE(store->flush(std::vector{upsert("a")}));
  store.reset();
  ASSERT_TRUE(remove_overlay_store(dir_, "books"));
  EXPECT_FALSE(fs::exists(dir_ / "overlays" / "books.db"));
  // The -wal file is SQLite's log beside the database and can hold committed rows, so it has to go
  // together with the main file.
  EXPECT_FALSE(fs::exists(dir_ / "overlays" / "books.db-wal"));
}

// --- the flush task ---

TEST_F(OverlayStoreTest, AnOperationLandsOneIntervalLaterTogetherWithThoseInBetween) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr auto interval = 1000ms;
  auto flush = spawn_overlay_flush_task(store, interval.count());
  ASSERT_TRUE(flush);
  // Taken before the offer, so the time measured from here can only be longer than the task's own
  // wait. The check for at least one interval below therefore cannot fail because of a slow
  // thread.
  const auto sent = Clock::now();
  EXPECT_EQ(flush->sender.offer(upsert("a")), OfferStatus::Queued);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(flush->sender.offer(remove("b")), OfferStatus::Queued);
  // The batch's interval starts no earlier than `sent`. A machine that stalled longer than
  // the interval cannot check what comes before it.
  const bool b_within = Clock::now() - sent < interval;
  // The clock is read again after this read. Only when the read has ended within the interval is
  // the store bound to be still empty, so a slow machine skips the check and does not fail it.
  const bool empty = read(*store).docs.empty();
  if (Clock::now() - sent < interval) {
    EXPECT_TRUE(empty);  // not before the interval
  }

  Stored s;
  // The 60 seconds only bound a stuck test; the loop ends at the first document seen.
  while (Clock::now() - sent < 60s) {
    s = read(*store);
    if (!s.docs.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(Clock::now() - sent, interval);
  EXPECT_EQ(s.docs.size(), 1u);
  if (b_within) {
    EXPECT_EQ(s.tombstones, std::vector<std::string>{"b"});  // same transaction
  }
  flush->sender.close();
  EXPECT_TRUE(flush->task.wait_until(Clock::now() + 60s));
}

TEST_F(OverlayStoreTest, ClosingTheQueueWritesWhatIsPendingAndReleasesTheStore) {
  auto store = open();
  ASSERT_TRUE(store);
  // The interval of 60 seconds is far longer than the 5 second wait below, so the rows can only be
  // there because of the close. Moving the handle in makes the task the sole owner, and its end
  // releases the lock.
  auto flush = spawn_overlay_flush_task(std::move(store), 60'000);
  ASSERT_TRUE(flush);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(flush->sender.offer(upsert(id)), OfferStatus::Queued);
  }
  flush->sender.offer(remove("b"));
  flush->sender.close();
  EXPECT_EQ(flush->sender.offer(upsert("late")), OfferStatus::Closed);
  ASSERT_TRUE(flush->task.wait_until(Clock::now() + 5s));
  auto reopened = open();  // the task let go of the store and its lock
  ASSERT_TRUE(reopened);
  Stored s = read(*reopened);
  EXPECT_EQ(s.docs.size(), 2u);
  EXPECT_EQ(s.tombstones, std::vector<std::string>{"b"});
}

TEST_F(OverlayStoreTest, DroppingTheLastSenderClosesTheQueue) {
  auto store = open();
  auto flush = spawn_overlay_flush_task(std::move(store), 60'000);
  ASSERT_TRUE(flush);
  OverlayFlushSender copy = flush->sender;
  copy.offer(upsert("a"));
  // An empty sender replaces this one and gives up its share of the queue. close() is not called
  // in this test, so the task ends only through the last share going away.
  flush->sender = {};
  EXPECT_FALSE(flush->task.wait_until(Clock::now() + 100ms));  // a copy still holds it
  copy = {};
  ASSERT_TRUE(flush->task.wait_until(Clock::now() + 5s));
  EXPECT_EQ(read(*open()).docs.size(), 1u);
}

TEST_F(OverlayStoreTest, ClosingAnIdleQueueWritesNothing) {
  auto flush = spawn_overlay_flush_task(open(), 0);
  ASSERT_TRUE(flush);
  flush->sender.close();
  ASSERT_TRUE(flush->task.wait_until(Clock::now() + 5s));
  raw_sql("CREATE TABLE probe(x)");  // the file is free, and still holds no overlay table
  // A table that the store does not know is not taken for damage: the file opens and reads as
  // empty.
  Stored s = read(*open());
  EXPECT_TRUE(s.docs.empty() && s.tombstones.empty());
}

TEST_F(OverlayStoreTest, AFullQueueMakesTheSenderWaitThenReportsFull) {
  auto store = open();
  // The reader below blocks in its document callback, so the store needs a document. On an empty
  // store the callback would not run and the wait for `reading` would never end.
  ASSERT_TRUE(store->flush(std::vector{upsert("seed")}));
  auto flush = spawn_overlay_flush_task(store, 0);
  ASSERT_TRUE(flush);

  // A reader holding the store keeps the task's next write waiting.
  std::atomic<bool> release{false};
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    (void)store->read_all(
        [&](std::string_view, Bytes) {
          // From here until `release` is set the callback does not return, which keeps read_all,
          // and with it the store, busy.
          reading = true;
          while (!release) std::this_thread::sleep_for(1ms);
        },
        [](std::string_view) {});
  });
  while (!reading) std::this_thread::sleep_for(1ms);
  flush->sender.offer(upsert("first"));

  // The task takes what is ready until it starts its write, where the reader holds it; from
  // then on the queue fills, and the first offer that finds no room within its wait is
  // refused. However late the task gets there, only the number taken before it varies.
  log::LogCapture capture("error");
  std::size_t queued = 0;
  std::string refused;
  for (;;) {
    const std::string id = "d" + std::to_string(queued);
    // The 20 ms limit lets the first offer that finds no room come back as Full. With the reader
    // holding up the writes, a longer wait would gain nothing.
    const OfferStatus st = flush->sender.offer(remove(id), 20ms);
    if (st != OfferStatus::Queued) {
      EXPECT_EQ(st, OfferStatus::Full);
      refused = id;
      break;
    }
    ++queued;
  }
  EXPECT_GE(queued + 1, kOverlayQueueCapacity);  // "first" may not have been taken yet
  ASSERT_EQ(capture.find("Overlay flush queue full; operation not persisted").size(), 1u);
  EXPECT_EQ(capture.events()[0].field("operation"), "delete " + refused);
  // A write of several operations is queued whole or not at all.
  std::vector<OverlayOp> both;
  both.push_back(remove("all-1"));
  both.push_back(remove("all-2"));
  EXPECT_EQ(flush->sender.offer_all(std::move(both), 20ms), OfferStatus::Full);
  EXPECT_EQ(capture.find("Overlay flush queue full; write refused").size(), 1u);

  // A sender that waits long enough gets in once the task drains the queue.
  std::thread waiter([&] { EXPECT_EQ(flush->sender.offer(remove("patient")), OfferStatus::Queued); });
  // Gives the waiter time to start waiting on the full queue. If it starts later it finds room
  // instead, and the result is the same.
  std::this_thread::sleep_for(20ms);
  release = true;
  reader.join();
  waiter.join();
  flush->sender.close();
  ASSERT_TRUE(flush->task.wait_until(Clock::now() + 10s));
  Stored s = read(*store);
  // The two documents are "seed" and "first".
  EXPECT_EQ(s.docs.size(), 2u);
  // The tombstones are the `queued` deletes that got in and "patient". The refused delete and the
  // pair all-1 and all-2 must not be among them, so a refused write has left nothing behind.
  EXPECT_EQ(s.tombstones.size(), queued + 1);
}

// --- recovery ---

TEST_F(OverlayStoreTest, RecoversDocumentsAndTombstonesAndKeepsPersisting) {
  {
    // The ids are written out of order, so the sorted result below comes from the store and not
    // from the order of insertion.
    auto store = open();
    ASSERT_TRUE(store->flush(std::vector{upsert("c", "C"), upsert("a", "A"), upsert("b", "B"),
                                         remove("z")}));
  }
  auto recovered = recover_overlay(dir_, "books", schema_->fields, 0);
  ASSERT_TRUE(recovered) << recovered.error().message;
  const auto& docs = recovered->contents.docs;
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], doc("a", "A"));  // ascending key order
  EXPECT_EQ(docs[1].id, "b");
  EXPECT_EQ(docs[2].id, "c");
  EXPECT_EQ(recovered->contents.tombstones, std::vector<std::string>{"z"});

  // The task runs on the same store: new writes keep being persisted.
  EXPECT_FALSE(OverlayStore::open(dir_, "books"));
  recovered->flush.sender.offer(remove("a"));
  recovered->flush.sender.close();
  ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 5s));
  Stored s = read(*open());
  // "a" was recovered as a document and then deleted through the new task, so b and c are left and
  // "a" joins "z" among the tombstones.
  EXPECT_EQ(s.docs.size(), 2u);
  EXPECT_EQ(s.tombstones, (std::vector<std::string>{"a", "z"}));
}

TEST_F(OverlayStoreTest, RecoveryMovesAnUndecodableDocumentAsideAndNeverReadsItAgain) {
  {
    // The batch also records the layout of schema_, and "c" ends as a tombstone only. The raw
    // insert then adds a document for it, a state the store's own operations do not leave.
    auto store = open();
    ASSERT_TRUE(store->flush(std::vector{upsert("a"), upsert("c"), remove("c")}));
  }
  // A value that does not decode, a key whose encoding names another id, and an id held
  // both as a document and as a tombstone.
  raw_sql("INSERT INTO overlay_docs VALUES(x'62', x'00ff');"
          "INSERT INTO overlay_docs VALUES(x'6b', x'" + hex(doc("encoded", "E")) + "');"
          "INSERT INTO overlay_docs VALUES(x'63', x'" + hex(doc("c", "C")) + "');");

  log::LogCapture capture("warn");
  auto recovered = recover_overlay(dir_, "books", schema_->fields, 1000);
  ASSERT_TRUE(recovered) << recovered.error().message;
  auto moved = capture.find("Moved undecodable overlay docs aside");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(moved[0].level, log::Level::Error);
  EXPECT_EQ(moved[0].target, "halvex::persistence::overlay");
  EXPECT_EQ(moved[0].field("id"), "b");
  EXPECT_EQ(moved[0].field("documents"), "1");
  EXPECT_FALSE(moved[0].field("error").empty());

  const auto& c = recovered->contents;
  EXPECT_EQ(c.set_aside, 1u);
  ASSERT_EQ(c.docs.size(), 3u);  // a, c (also tombstoned: deleted by the fold), encoded
  EXPECT_EQ(c.docs[0].id, "a");
  EXPECT_EQ(c.docs[1].id, "c");
  // The id is taken from the encoded bytes and not from the key, while the position follows the
  // key: "k" sorts after "c".
  EXPECT_EQ(c.docs[2].id, "encoded");  // stored under key "k"
  EXPECT_EQ(c.tombstones, std::vector<std::string>{"c"});

  // A later layout (one field more, as a schema change back to the row's field count might
  // be) converts the documents and leaves the quarantined one where it is.
  recovered->flush.sender.offer(upsert_typed(wider_, "w"));
  recovered->flush.sender.close();
  ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 5s));
  // The value is still 00ff, byte for byte, so converting the documents has not touched the
  // quarantine table.
  EXPECT_EQ(quarantined(), (std::map<std::string, std::string>{{"b", "00ff"}}));
  log::LogCapture again_capture("warn");
  auto again = recover_overlay(dir_, "books", wider_->fields, 0);
  ASSERT_TRUE(again) << again.error().message;
  // "b" has left the documents table, so the second recovery neither counts nor logs it again.
  EXPECT_TRUE(again_capture.events().empty());
  EXPECT_EQ(again->contents.set_aside, 0u);
  EXPECT_EQ(ids_of(again->contents.docs), (std::vector<std::string>{"a", "c", "encoded", "w"}));
  again->flush.sender.close();
  ASSERT_TRUE(again->flush.task.wait_until(Clock::now() + 5s));
}

TEST_F(OverlayStoreTest, DocumentsReadBackInTheLayoutTheyWereWrittenInWhateverTheSchema) {
  {
    auto store = open();
    ASSERT_TRUE(store->flush(std::vector{upsert("a", "A"), upsert("b", "B"), remove("z")}));
  }
  const std::shared_ptr<const schema::Schema> year_only = schema_with({{"year", 2}});
  const std::shared_ptr<const schema::Schema> renamed = schema_with({{"name", 1}, {"year", 2}});
  // Fields are matched by name and renumbered: year has id 1 in schema_, 0 in year_only and 1
  // again in renamed. A field without a stored value, such as genre, is left out of the document
  // and not filled in.
  const struct {
    const char* name;
    std::shared_ptr<const schema::Schema> schema;
    schema::TypedDocument a;  // how "a" reads in it
  } cases[] = {
      {"the same fields", schema_, doc("a", "A")},
      {"a field added", wider_,
       schema::TypedDocument{.id = "a", .field_ids = {0, 1}, .values = {std::string("A"), 2000}}},
      {"a field dropped", year_only,
       schema::TypedDocument{.id = "a", .field_ids = {0}, .values = {2000}}},
      {"a field renamed", renamed,
       schema::TypedDocument{.id = "a", .field_ids = {1}, .values = {2000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open();
    ASSERT_TRUE(store);
    // Reading in another layout also stores the documents in it, so the cases affect one another.
    // The two that expect the title "A" have to run before year_only, which drops that value for
    // good.
    auto read = read_overlay_store(*store, c.schema->fields);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->set_aside, 0u);
    ASSERT_EQ(ids_of(read->docs), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read->docs[0], c.a);
    EXPECT_EQ(read->tombstones, std::vector<std::string>{"z"});
  }

  // One batch of writes typed by two schemas: each converts the store in turn, as schema
  // changes there and back would ("x" loses the field the second one lacks), and every
  // document reads back in the last one's layout.
  auto store = open();
  ASSERT_TRUE(store->flush(
      std::vector{upsert_typed(wider_, "x"), upsert("y", "Y"), upsert_typed(wider_, "v")}));
  auto layout = store->layout();
  ASSERT_TRUE(layout);
  // The batch ends with a write typed by wider_, so its three fields are the recorded layout,
  // although the write before it had two.
  EXPECT_EQ(layout->size(), 3u);
  auto read = read_overlay_store(*store, wider_->fields);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->set_aside, 0u);
  ASSERT_EQ(ids_of(read->docs), (std::vector<std::string>{"a", "b", "v", "x", "y"}));
  EXPECT_EQ(read->docs[2], wide_doc("v"));
  EXPECT_EQ(
      read->docs[3],
      (schema::TypedDocument{.id = "x", .field_ids = {0, 1}, .values = {std::string("W"), 1999}}));
  EXPECT_EQ(
      read->docs[4],
      (schema::TypedDocument{.id = "y", .field_ids = {0, 1}, .values = {std::string("Y"), 2000}}));
}

TEST_F(OverlayStoreTest, AStoreWithoutALayoutRecordsTheOneItIsRecoveredWith) {
  // As a store of an earlier version: rows, no layout row.
  {
    auto store = open();
    ASSERT_TRUE(store->flush(std::vector{upsert("a", "A")}));
  }
  // Without overlay_meta the rows have no recorded layout and are read with the fields passed to
  // the recovery. "x" is encoded with three fields and does not decode with the two of schema_,
  // while "a" does.
  raw_sql(
      "DROP TABLE overlay_meta;"
      "INSERT INTO overlay_docs VALUES(x'78', x'" +
      hex(wide_doc("x"), wider_->fields) + "');");
  log::LogCapture capture("warn");
  auto recovered = recover_overlay(dir_, "books", schema_->fields, 0);
  ASSERT_TRUE(recovered) << recovered.error().message;
  // "x" is in a layout the store does not name: kept aside, never read in any schema.
  EXPECT_EQ(ids_of(recovered->contents.docs), std::vector<std::string>{"a"});
  EXPECT_EQ(recovered->contents.set_aside, 1u);
  EXPECT_EQ(capture.find("Moved undecodable overlay docs aside").size(), 1u);
  // The layout recorded lets a write of another layout convert "a" instead of taking it as
  // its own.
  recovered->flush.sender.offer(upsert_typed(wider_, "w"));
  recovered->flush.sender.close();
  ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 5s));
  auto store = open();
  auto read = read_overlay_store(*store, wider_->fields);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->set_aside, 0u);
  EXPECT_EQ(ids_of(read->docs), (std::vector<std::string>{"a", "w"}));
  // quarantined() opens the file itself, so the store has to let go of it first.
  store.reset();
  EXPECT_EQ(quarantined().count("x"), 1u);
}

TEST_F(OverlayStoreTest, ALayoutRowThatDoesNotReadIsADamagedStore) {
  {
    auto store = open();
    ASSERT_TRUE(store->flush(std::vector{upsert("a")}));
  }
  // The table keeps its proper shape and only the value is wrong: it does not start with the
  // version byte 1 that encode_field_layout writes.
  raw_sql("UPDATE overlay_meta SET doc = x'0700'");
  log::LogCapture capture("error");
  auto store = open();
  // The damage is found by the open itself, before anything is read, so a caller gets a working
  // empty store.
  ASSERT_TRUE(store);
  EXPECT_EQ(capture.find("Moved unreadable overlay store aside").size(), 1u);
  EXPECT_TRUE(read(*store).docs.empty());
}

TEST_F(OverlayStoreTest, RecoveryOfAFreshStoreIsEmptyAndOfAHeldStoreFails) {
  auto recovered = recover_overlay(dir_, "books", schema_->fields, 0);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->contents.docs.empty());
  EXPECT_TRUE(recovered->contents.tombstones.empty());

  // The first recovery's flush task still holds the store. A file held elsewhere is a failed open
  // and not damage, so it is not moved aside, and a recovery works once that task has ended.
  auto again = recover_overlay(dir_, "books", schema_->fields, 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("Failed to open overlay store "));

  recovered->flush.sender.close();
  ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 5s));
  auto third = recover_overlay(dir_, "books", schema_->fields, 0);
  ASSERT_TRUE(third);
  third->flush.sender.close();
  EXPECT_TRUE(third->flush.task.wait_until(Clock::now() + 60s));
}

// --- failing commits ---

// Simulates a full disk while it lives: commits fail while `full` is set.
class SimulatedFullDisk {
 public:
  // The trigger file is the switch: set_full(true) creates it and commits fail while it exists,
  // and set_full(false) removes it. Making the object does not by itself fill the disk.
  explicit SimulatedFullDisk(const fs::path& dir) : trigger_(dir / "disk-full") {
    common::arm_simulated_disk_full(trigger_.string());
  }
  // The setting lives outside this object, so without this call it would outlast the test.
  ~SimulatedFullDisk() { common::arm_simulated_disk_full(""); }
  void set_full(bool full) {
    if (full) {
      std::ofstream(trigger_) << "";
    } else {
      fs::remove(trigger_);
    }
  }

 private:
  fs::path trigger_;
};

// Polls `done` until it holds; fails the test after a generous bound (never a timing claim).
template <class F>
bool eventually(F done) {
  const auto deadline = Clock::now() + 30s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(OverlayStoreTest, AFailedCommitWritesNothingAndIsRetriedUntilTheDiskHasRoom) {
  SimulatedFullDisk disk(dir_);
  auto store = open();
  ASSERT_TRUE(store->flush(std::vector{upsert("old"), remove("gone")}));
  disk.set_full(true);
  log::LogCapture capture("error");
  // The batch adds a document, turns another into a tombstone and purges a tombstone, so a partial
  // rollback would show in one of the checks below.
  auto st = store->flush(std::vector{upsert("a"), remove("old"), purge({"gone"})});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to commit overlay batch: database or disk is full");
  EXPECT_EQ(capture.find("Failed to commit overlay batch: database or disk is full").size(), 1u);
  // All or nothing: the store is as before the batch.
  Stored before = read(*store);
  EXPECT_EQ(before.docs.count("old"), 1u);
  EXPECT_EQ(before.docs.count("a"), 0u);
  EXPECT_EQ(before.tombstones, std::vector<std::string>{"gone"});

  auto flush = spawn_overlay_flush_task(store, 0);
  ASSERT_TRUE(flush);
  // The failure above came from a direct flush, which does not go through this queue, so the
  // sender has none to report yet.
  EXPECT_FALSE(flush->sender.commit_failure());
  flush->sender.offer(upsert("a"));
  flush->sender.offer(remove("old"));
  ASSERT_TRUE(eventually([&] { return flush->sender.commit_failure().has_value(); }));
  EXPECT_EQ(*flush->sender.commit_failure(),
            "Failed to commit overlay batch: database or disk is full");
  flush->sender.offer(upsert("b"));  // arrives while the batch waits for its retry
  disk.set_full(false);
  // The reported failure is cleared once a commit succeeds, so its absence means that the waiting
  // batch has been written.
  ASSERT_TRUE(eventually([&] { return !flush->sender.commit_failure().has_value(); }));
  Stored after = read(*store);
  EXPECT_EQ(after.docs.count("a"), 1u);
  EXPECT_EQ(after.docs.count("old"), 0u);
  // "gone" is still a tombstone because its purge was only in the direct flush that failed; the
  // task was never given it.
  EXPECT_EQ(after.tombstones, (std::vector<std::string>{"gone", "old"}));
  // "b" may go out with the retried batch or in the next one, so its arrival is polled for and not
  // expected at once.
  ASSERT_TRUE(eventually([&] { return read(*store).docs.count("b") == 1; }));
  flush->sender.close();
  ASSERT_TRUE(flush->task.wait_until(Clock::now() + 10s));
  EXPECT_EQ(flush->task.unwritten(), 0u);
}

TEST_F(OverlayStoreTest, ABatchThatFailsAfterConvertingKeepsTheOldLayout) {
  SimulatedFullDisk disk(dir_);
  auto store = open();
  ASSERT_TRUE(store->flush(std::vector{upsert("a", "A")}));
  disk.set_full(true);
  // A write typed by wider_ makes the store convert "a" and record three fields in the same
  // transaction, which then fails to commit.
  ASSERT_FALSE(store->flush(std::vector{upsert_typed(wider_, "x")}));
  ASSERT_TRUE(store->layout());
  // The layout in use has to go back to two fields together with the rows. If it stayed at three,
  // the retry would skip the conversion and "a" would be read with the wrong fields.
  EXPECT_EQ(store->layout()->size(), 2u);
  auto read = read_overlay_store(*store, schema_->fields);
  ASSERT_TRUE(read);
  EXPECT_EQ(ids_of(read->docs), std::vector<std::string>{"a"});
  disk.set_full(false);
  // The retry converts again.
  ASSERT_TRUE(store->flush(std::vector{upsert_typed(wider_, "x")}));
  EXPECT_EQ(store->layout()->size(), 3u);
  // Reading with schema_ converts the store back to two fields, so "x" comes back without its
  // genre and nothing is set aside.
  read = read_overlay_store(*store, schema_->fields);
  ASSERT_TRUE(read);
  EXPECT_EQ(ids_of(read->docs), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(read->set_aside, 0u);
}

TEST_F(OverlayStoreTest, RecoveryStoresTheConvertedDocumentsSoADroppedFieldStaysGone) {
  SimulatedFullDisk disk(dir_);
  {
    auto store = open();
    ASSERT_TRUE(store->flush(std::vector{upsert("a", "A"), upsert("b", "B"), remove("z")}));
  }
  // As a restart after collections.json dropped "title" and before the store took the change.
  const std::shared_ptr<const schema::Schema> year_only = schema_with({{"year", 2}});
  // A store that cannot be written fails the recovery and keeps its rows as they were.
  disk.set_full(true);
  {
    auto store = open();
    // The read has to store the documents without "title", so it fails on a full disk instead of
    // returning documents that differ from those on disk.
    EXPECT_FALSE(read_overlay_store(*store, year_only->fields));
    ASSERT_TRUE(store->layout());
    EXPECT_EQ(store->layout()->size(), 2u);
  }
  disk.set_full(false);
  {
    auto recovered = recover_overlay(dir_, "books", year_only->fields, 0);
    ASSERT_TRUE(recovered) << recovered.error().message;
    ASSERT_EQ(ids_of(recovered->contents.docs), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(recovered->contents.docs[0],
              (schema::TypedDocument{.id = "a", .field_ids = {0}, .values = {2000}}));
    recovered->flush.sender.close();
    ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 5s));
  }
  // "title" added again finds none of its old values, read back or converted by a write.
  auto store = open();
  ASSERT_TRUE(store->layout());
  // The recovery has recorded the one-field layout by itself; no write came after it.
  EXPECT_EQ(store->layout()->size(), 1u);
  auto read = read_overlay_store(*store, schema_->fields);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->set_aside, 0u);
  ASSERT_EQ(ids_of(read->docs), (std::vector<std::string>{"a", "b"}));
  // year has id 1 again in schema_, and title is absent because its value was dropped when the
  // rows were stored with year only.
  EXPECT_EQ(read->docs[0], (schema::TypedDocument{.id = "a", .field_ids = {1}, .values = {2000}}));
  EXPECT_EQ(read->tombstones, std::vector<std::string>{"z"});
  ASSERT_TRUE(store->flush(std::vector{upsert_typed(wider_, "w")}));
  read = read_overlay_store(*store, wider_->fields);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->docs[0], (schema::TypedDocument{.id = "a", .field_ids = {1}, .values = {2000}}));
}

TEST_F(OverlayStoreTest, ClosingWhileCommitsFailEndsTheTaskAndCountsTheUnwrittenOperations) {
  SimulatedFullDisk disk(dir_);
  disk.set_full(true);
  // The store is handed straight to the task, which makes the task its only owner. That is why the
  // file can be opened again at the end.
  auto flush = spawn_overlay_flush_task(open(), 0);
  ASSERT_TRUE(flush);
  for (std::string id : {"a", "b"}) flush->sender.offer(upsert(id));
  flush->sender.offer(remove("c"));
  flush->sender.offer(purge({"d"}));  // not a write: not counted
  // Waiting for a failed commit first makes sure that the close arrives while the task is already
  // retrying.
  ASSERT_TRUE(eventually([&] { return flush->sender.commit_failure().has_value(); }));
  log::LogCapture capture("error");
  flush->sender.close();
  // The close ends the back-off: one more attempt, then the task ends.
  ASSERT_TRUE(flush->task.wait_until(Clock::now() + 30s));
  // "a", "b" and the delete of "c" make 3; the purge of "d" is left out.
  EXPECT_EQ(flush->task.unwritten(), 3u);
  EXPECT_EQ(
      capture.find("Overlay store closed with acknowledged writes not written to disk").size(), 1u);
  disk.set_full(false);
  EXPECT_TRUE(read(*open()).docs.empty());
}

TEST_F(OverlayStoreTest, AnEmptyStoreFileIsDamagedAndMovedAside) {
  {
    auto store = open();
    ASSERT_TRUE(store->flush(std::vector{upsert("a")}));
  }
  // SQLite takes a file of zero bytes for a new, empty database and reports no error. The loss can
  // therefore only be noticed by the size of the file.
  fs::resize_file(dir_ / "overlays" / "books.db", 0);
  log::LogCapture capture("error");
  auto recovered = recover_overlay(dir_, "books", schema_->fields, 0);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(recovered->contents.docs.empty());
  EXPECT_EQ(capture.find("Moved empty overlay store aside; its documents are lost").size(), 1u);
  std::vector<fs::path> moved;
  for (const auto& e : fs::directory_iterator(dir_ / "overlays")) {
    if (e.path().filename().string().starts_with("books.db.corrupt-")) moved.push_back(e.path());
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(fs::file_size(moved[0]), 0u);
  // The new store works and is not empty on disk.
  recovered->flush.sender.offer(upsert("b"));
  recovered->flush.sender.close();
  ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 5s));
  // A new store of zero bytes would look like the damaged one at the next open, so its file must
  // hold something.
  EXPECT_GT(fs::file_size(dir_ / "overlays" / "books.db"), 0u);
  EXPECT_EQ(read(*open()).docs.count("b"), 1u);
}

// A kill while a new store is being created (its file made, its set-up not yet written) leaves
// nothing that the next open takes for a store whose documents were lost: it creates the store
// again, quietly.
TEST_F(OverlayStoreTest, AStoreWhoseCreationWasCutShortByAKillIsCreatedAgainWithoutALoss) {
  // The fast style forks and runs the statement at once, without starting the test program again,
  // so the child shares dir_ and the hold file made here.
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path hold = dir_ / "hold-create";
  // Creation is held while this file exists; the child passes its path through the environment
  // variable below.
  std::ofstream(hold) << "";
  EXPECT_EXIT(
      {
        ::setenv("HALVEX_TEST_HOLD_STORE_CREATE_FILE", hold.c_str(), 1);
        log::LogCapture capture;
        std::thread([&capture] {
          // This thread has to start before the open, which does not return while it is held. It
          // waits for the log line, so the exit falls in the middle of the creation and not before
          // it.
          while (capture.find("Overlay store creation held").empty()) {
            std::this_thread::sleep_for(1ms);
          }
          std::_Exit(9);  // as a kill: nothing is closed or written
        }).detach();
        (void)OverlayStore::open(dir_, "books");
        std::_Exit(0);  // never held: fails the expectation
      },
      ::testing::ExitedWithCode(9), "");
  // The variable was set in the child process only, so the recovery below is not held.
  fs::remove(hold);

  log::LogCapture capture("warn");
  auto recovered = recover_overlay(dir_, "books", schema_->fields, 0);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(recovered->contents.docs.empty());
  EXPECT_TRUE(capture.events().empty()) << capture.events()[0].message;
  recovered->flush.sender.offer(upsert("a"));
  recovered->flush.sender.close();
  ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 10s));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "overlays")) {
    files.push_back(e.path().filename().string());
  }
  // One entry means that the killed creation left no temporary file, that nothing was moved aside
  // and that the closed store has no -wal file.
  EXPECT_EQ(files, std::vector<std::string>{"books.db"});
  EXPECT_EQ(read(*open()).docs.count("a"), 1u);
}

TEST_F(OverlayStoreTest, RecoveryOfACorruptStoreMovesItAsideAndStartsANewOne) {
  {
    auto store = open();
    ASSERT_TRUE(store->flush(std::vector{upsert("a")}));
  }
  // Page 1 (header and schema) intact, the table's page garbage: opens, fails when read.
  ASSERT_GE(fs::file_size(dir_ / "overlays" / "books.db"), 8192u);
  {
    std::fstream f(dir_ / "overlays" / "books.db", std::ios::in | std::ios::out | std::ios::binary);
    // With pages of 4096 bytes this is the start of page 2, and the size check above makes sure
    // that the page exists. SQLite keeps a table page's type and cell count at its start, so the
    // junk makes the page unreadable.
    f.seekp(4096);
    const std::string junk(3000, '\x7f');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  log::LogCapture capture("error");
  auto recovered = recover_overlay(dir_, "books", schema_->fields, 0);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(recovered->contents.docs.empty());
  // The log message differs from the one for a store found unreadable when opened, as this damage
  // shows only when the rows are read.
  EXPECT_EQ(capture.find("Moved corrupt overlay store aside").size(), 1u);
  recovered->flush.sender.close();
  ASSERT_TRUE(recovered->flush.task.wait_until(Clock::now() + 5s));
}

TEST_F(OverlayStoreTest, WaitWrittenHasWhatIsQueuedWrittenAtOnceOrSaysWhatIsNot) {
  SimulatedFullDisk disk(dir_);
  auto store = open();
  // An interval far longer than the test: only the waits have batches written.
  auto flush = spawn_overlay_flush_task(store, 3'600'000);
  ASSERT_TRUE(flush);
  EXPECT_TRUE(flush->sender.wait_written(Clock::now() + 60s));  // nothing queued
  flush->sender.offer(upsert("a"));
  flush->sender.offer(remove("b"));
  // The wait has the queued operations written now, although the batch would not be due for an
  // hour.
  ASSERT_TRUE(flush->sender.wait_written(Clock::now() + 60s));
  Stored s = read(*store);
  EXPECT_EQ(s.docs.count("a"), 1u);
  EXPECT_EQ(s.tombstones, std::vector<std::string>{"b"});
  // While commits fail the wait ends at its deadline and says so.
  disk.set_full(true);
  flush->sender.offer(remove("a"));
  auto st = flush->sender.wait_written(Clock::now() + 300ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::ServiceUnavailable);
  // Only the delete of "a" is counted, since the two earlier operations were already written.
  EXPECT_TRUE(st.error().message.starts_with("the overlay store has not written 1 queued changes"))
      << st.error().message;
  disk.set_full(false);
  // The wait that timed out did not drop the delete. It was still queued, and it is written once
  // the disk has room.
  ASSERT_TRUE(flush->sender.wait_written(Clock::now() + 60s));
  EXPECT_EQ(read(*store).tombstones, (std::vector<std::string>{"a", "b"}));
  flush->sender.close();
  ASSERT_TRUE(flush->task.wait_until(Clock::now() + 10s));
}

}  // namespace
}  // namespace halvex::persistence
