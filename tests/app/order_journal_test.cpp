// The order journal on a real orders.db in a scratch folder: table, rows, locks, endings, readers.
#include "app/order_journal.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "tests/support/scratch_environment.hpp"

namespace orvantix::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using core::test_config::ScopedEnvironment;
using core::test_config::ScratchFolder;
using core::test_config::write_file;

// Everything written to standard error while it lives, readable as it arrives, because the
// journal's lines come from its own thread at their own time.
class StderrCapture {
 public:
  // Points descriptor 2 at a fresh pipe and keeps a duplicate of the old target in saved_. A
  // thread then drains the pipe into text_, so writers never block on a full pipe buffer, and each
  // chunk wakes any waiters on arrived_.
  StderrCapture() {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    read_end_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The loop ends only when read returns 0 or -1, which happens once every write end of the pipe
    // is closed.
    reader_ = std::thread([this] {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(read_end_, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(got));
        arrived_.notify_all();
      }
    });
  }
  // Order matters here. Restoring descriptor 2 lets the join return. read_end_ is closed only
  // after the join, so the reader never reads from a closed descriptor.
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);  // the pipe's last write end goes, so the reader ends
    ::close(saved_);
    reader_.join();
    ::close(read_end_);
  }

  // Searches the whole text captured so far, so a needle that arrived before the call returns true
  // at once. Returns false only when the timeout passes first.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout,
                             [&] { return text_.find(needle) != std::string::npos; });
  }

  // What has been written so far: a marker written now arrives after every earlier line of
  // any thread, so the text is complete up to this call.
  std::string text() {
    // The marker is erased again below, so neither callers nor later calls ever see it in the
    // text.
    const std::string marker = "\x01drained\n";
    if (::write(STDERR_FILENO, marker.data(), marker.size()) !=
        static_cast<ssize_t>(marker.size())) {
      ADD_FAILURE() << "cannot write the marker";
    }
    std::unique_lock lock(mutex_);
    // Waits up to ten seconds for the reader thread to deliver the marker through the pipe.
    if (!arrived_.wait_for(lock, 10s, [&] { return text_.find(marker) != std::string::npos; })) {
      ADD_FAILURE() << "the marker never arrived";
    }
    // Each earlier marker was erased by its own call, so the one found here is this call's.
    text_.erase(text_.find(marker), marker.size());
    return text_;
  }

  // Drains first through text(), then counts non-overlapping matches by resuming after each one:
  // "aa" occurs twice in "aaaa". Counting "\n" gives the number of complete lines.
  std::size_t count(const std::string& needle) {
    std::string all = text();
    std::size_t found = 0;
    for (auto at = all.find(needle); at != std::string::npos;
         at = all.find(needle, at + needle.size()))
      ++found;
    return found;
  }

 private:
  // Read end of the pipe, used by the reader thread until the destructor joins it.
  int read_end_ = -1;
  // Duplicate of the descriptor 2 target from before construction; restoring it closes the pipe's
  // write end.
  int saved_ = -1;
  std::thread reader_;
  // Guards text_, which the reader thread appends to while the test thread searches it.
  std::mutex mutex_;
  // Notified after every chunk the reader appends.
  std::condition_variable arrived_;
  std::string text_;
};

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

// A second connection to the journal's file, as an outside reader or a rival writer.
class Database {
 public:
  // Opens read-write, creating the file if needed. The 10-second busy time-out makes this
  // connection wait out the journal's locks instead of failing at once with SQLITE_BUSY.
  explicit Database(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Database() { sqlite3_close(db_); }
  // Copying is deleted because two objects would then close the same handle.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more semicolon-separated statements with no row callback. An error becomes a
  // non-fatal test failure carrying the SQL and SQLite's message, and the message buffer is freed
  // either way.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }

  // Compiles only the first statement of sql. Each column is converted by the storage class it has
  // in that row: integer, float or text. Text is copied with its byte length. NULL and BLOB both
  // become monostate. If stepping ends in an error, the rows read so far are still returned after
  // a failure is recorded.
  std::vector<Row> query(const std::string& sql) {
    std::vector<Row> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
      Row row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        switch (sqlite3_column_type(statement, column)) {
          case SQLITE_INTEGER:
            row.emplace_back(std::int64_t{sqlite3_column_int64(statement, column)});
            break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement, column)); break;
          case SQLITE_TEXT:
            row.emplace_back(
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                            static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
            break;
          default: row.emplace_back(std::monostate{});
        }
      }
      rows.push_back(std::move(row));
    }
    if (result != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return rows;
  }

  // where is pasted into the SQL text; the default "1" is always true, so the count covers every
  // row. Returns -1 unless exactly one row came back, as when the query failed.
  std::int64_t count(const std::string& where = "1") {
    auto rows = query("SELECT count(*) FROM orders WHERE " + where);
    return rows.size() == 1 ? std::get<std::int64_t>(rows[0][0]) : -1;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Fills every field, so every journal column gets a non-NULL value. Only the id and version vary
// between calls. quantity is an integer here and reads back as the REAL 100.0.
core::Order order(std::string id, std::optional<std::int64_t> version) {
  return {.account = "ORDER-OWN-ACCOUNT",
          .order_id = std::move(id),
          .order_code = "CODE-1",
          .version = version,
          .order_type = "LIMIT",
          .instrument = "AAPL",
          .status = "WORKING",
          .final_status = false,
          .side = "BUY",
          .tif = "DAY",
          .legs = std::vector<core::OrderLeg>{},
          .issue_time = "2026-07-15T14:00:00.123Z",
          .transaction_time = "2026-07-15T14:00:01.456Z",
          .order_chain_id = "CHAIN-7",
          .quantity = 100,
          .limit_price = 187.25,
          .average_price = 187.2,
          .filled_quantity = 40.5,
          .remaining_quantity = 59.5,
          .time_in_force = "GTC"};
}

// Ids run from O-first up to O-(first+count-1), all at version 1. For example, batch("A1", 10, 2)
// yields O-10 and O-11.
OrderLogBatch batch(std::string account, int first, int count) {
  OrderLogBatch result{.account_id = std::move(account), .orders = {}};
  for (int i = first; i < first + count; ++i)
    result.orders.push_back(order("O-" + std::to_string(i), 1));
  return result;
}

// Members are built in declaration order. The folder comes first, then the capture, so descriptor
// 2 is redirected before any journal starts. db_ lies under folders that do not exist yet, which
// the journal must create. TearDown runs before the members are destroyed, so journal threads end
// while the capture is still live.
class OrderJournalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // No journal thread outlives its test: later tests count on wait_for_order_loggers.
    EXPECT_TRUE(wait_for_order_loggers(10s));
  }

  // On failure the error is recorded and an empty sender is returned, so the test goes on instead
  // of returning from start.
  OrderLogSender start(OrderJournalSettings settings = {}) {
    auto sender = start_order_logger(db_, settings);
    if (!sender) {
      ADD_FAILURE() << sender.error();
      return {};
    }
    return std::move(*sender);
  }

  // Sends Shutdown and waits for the thread to have written everything and closed the file.
  void finish(OrderLogSender& sender) {
    // Shutdown is queued behind every batch already sent. release then gives up this handle, so no
    // handle held by the test keeps the queue alive.
    sender.send(OrderLogShutdown{});
    sender.release();
    // An ASSERT inside a void helper returns only from finish, not from the calling test.
    ASSERT_TRUE(wait_for_order_loggers(10s));
  }

  ScratchFolder folder_;
  StderrCapture stderr_;
  std::filesystem::path db_ = folder_.path() / "settings" / "orvantix" / "orders.db";
};

TEST_F(OrderJournalTest, CreatesTheFolderAndTheTableAsWrittenInWriteAheadMode) {
  auto sender = start();
  ASSERT_TRUE(sender.send(batch("A1", 0, 1)));
  finish(sender);

  // SQLite keeps the statement without "IF NOT EXISTS " and the closing ";".
  const std::string stored =
      "CREATE TABLE orders (\n"
      "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
      "            account_id       TEXT,\n"
      "            order_id         TEXT,\n"
      "            order_chain_id   TEXT,\n"
      "            version          INTEGER,\n"
      "            instrument       TEXT,\n"
      "            side             TEXT,\n"
      "            order_type       TEXT,\n"
      "            status           TEXT,\n"
      "            final_status     INTEGER,\n"
      "            quantity         REAL,\n"
      "            limit_price      REAL,\n"
      "            average_price    REAL,\n"
      "            filled_quantity  REAL,\n"
      "            tif              TEXT,\n"
      "            issue_time       TEXT,\n"
      "            transaction_time TEXT,\n"
      "            raw_json         TEXT,\n"
      "            UNIQUE(order_id, version)\n"
      "        )";
  // Turns the constant into the form SQLite stores. It drops "IF NOT EXISTS ", and pop_back
  // removes the final character, the ";".
  std::string written(kCreateOrdersTableSql);
  written.erase(written.find("IF NOT EXISTS "), std::string_view("IF NOT EXISTS ").size());
  written.pop_back();
  EXPECT_EQ(written, stored);
  Database db(db_);
  // sqlite_sequence is left out because AUTOINCREMENT makes SQLite create it beside orders.
  auto tables = db.query(
      "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0][0], Value(std::string("orders")));
  EXPECT_EQ(tables[0][1], Value(stored));
  // Write-ahead mode is recorded in the file itself, so a fresh connection reads "wal" back.
  EXPECT_EQ(db.query("PRAGMA journal_mode")[0][0], Value(std::string("wal")));

  // Exactly two lines are expected: a successful batch writes nothing to standard error.
  std::string lines = stderr_.text();
  EXPECT_EQ(lines,
            "[order-logger] started, db=" + db_.string() + "\n[order-logger] shutting down\n");
}

TEST_F(OrderJournalTest, EachOrderIsOneRowOfSeventeenColumnsUnderTheBatchAccount) {
  core::Order full = order("O-1", 3);
  full.final_status = true;
  core::Order open = order("O-2", 1);
  open.tif = std::nullopt;  // its time in force lives in timeInForce only, which has no column
  core::Order empty{};
  auto sender = start();
  ASSERT_TRUE(
      sender.send(OrderLogBatch{.account_id = "BATCH-ACCOUNT", .orders = {full, open, empty}}));
  finish(sender);

  Database db(db_);
  auto rows = db.query(
      "SELECT id, logged_at, account_id, order_id, order_chain_id, version, instrument, side, "
      "order_type, "
      "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
      "issue_time, "
      "transaction_time, raw_json FROM orders ORDER BY id");
  // Eighteen own columns per row: the id, the logged_at default and seventeen values from the
  // batch and the order.
  ASSERT_EQ(rows.size(), 3u);
  // datetime('now') yields this UTC form, with no fraction and no zone.
  const std::regex utc_datetime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::int64_t last_id = 0;
  for (const Row& row : rows) {
    ASSERT_EQ(row.size(), 19u);
    // Ids strictly increase in insert order: order of the batch.
    std::int64_t id = std::get<std::int64_t>(row[0]);
    EXPECT_GT(id, last_id);
    last_id = id;
    EXPECT_TRUE(std::regex_match(std::get<std::string>(row[1]), utc_datetime));
    // The account column comes from the batch, while the JSON keeps the order's own account, as
    // the last check shows.
    EXPECT_EQ(row[2], Value(std::string("BATCH-ACCOUNT")));
  }
  const std::string json_full = core::serialize(full);
  // Compared from order_id onward. final_status true is stored as the integer 1, and quantity 100
  // as the REAL 100.0.
  const Row expected_full = {std::string("O-1"),
                             std::string("CHAIN-7"),
                             std::int64_t{3},
                             std::string("AAPL"),
                             std::string("BUY"),
                             std::string("LIMIT"),
                             std::string("WORKING"),
                             std::int64_t{1},
                             100.0,
                             187.25,
                             187.2,
                             40.5,
                             std::string("DAY"),
                             std::string("2026-07-15T14:00:00.123Z"),
                             std::string("2026-07-15T14:00:01.456Z"),
                             json_full};
  EXPECT_EQ(Row(rows[0].begin() + 3, rows[0].end()), expected_full);
  // A false final_status is stored as 0, not NULL.
  EXPECT_EQ(rows[1][10], Value(std::int64_t{0}));
  EXPECT_EQ(rows[1][15], Value(std::monostate{}));
  EXPECT_EQ(rows[1][18], Value(core::serialize(open)));
  // An order with nothing in it: every own column NULL, and its JSON all nulls.
  for (std::size_t column = 3; column < 18; ++column)
    EXPECT_EQ(rows[2][column], Value(std::monostate{})) << column;
  // raw_json is the one column filled even for an empty order.
  EXPECT_EQ(rows[2][18], Value(core::serialize(empty)));
  EXPECT_THAT(json_full, HasSubstr("\"account\":\"ORDER-OWN-ACCOUNT\""));
}

TEST_F(OrderJournalTest, ARepeatedOrderIdAndVersionReplacesItsRowWhileNullKeysNeverCollide) {
  auto sender = start();
  core::Order no_version = order("NV", std::nullopt);
  core::Order no_id = order("", 1);
  no_id.order_id = std::nullopt;
  // The second batch repeats no_version and no_id and sends a new A/1. UNIQUE treats NULLs as
  // distinct, so only A/1 collides. Seven inserts minus one replaced row gives six.
  ASSERT_TRUE(sender.send(OrderLogBatch{"A1", {order("A", 1), order("A", 2), no_version, no_id}}));
  core::Order filled = order("A", 1);
  filled.status = "FILLED";
  ASSERT_TRUE(sender.send(OrderLogBatch{"A1", {no_version, no_id, filled}}));
  finish(sender);

  Database db(db_);
  EXPECT_EQ(db.count(), 6);
  EXPECT_EQ(db.count("order_id = 'NV' AND version IS NULL"), 2);
  EXPECT_EQ(db.count("order_id IS NULL AND version = 1"), 2);
  // The replaced row is gone; its successor has the highest row number of all.
  auto a1 = db.query("SELECT id, status FROM orders WHERE order_id = 'A' AND version = 1");
  ASSERT_EQ(a1.size(), 1u);
  EXPECT_EQ(a1[0][1], Value(std::string("FILLED")));
  // The replacement is a new row, so it takes a new AUTOINCREMENT id above every other.
  EXPECT_EQ(a1[0][0], db.query("SELECT max(id) FROM orders")[0][0]);
  EXPECT_EQ(db.count("order_id = 'A' AND version = 2"), 1);  // a higher version is history
}

TEST_F(OrderJournalTest, ABatchWaitsOutABriefLock) {
  auto sender = start();
  // Waiting for "started" lets the journal create the file and table before the rival locks it.
  ASSERT_TRUE(stderr_.wait_for("started"));
  Database rival(db_);
  // BEGIN IMMEDIATE takes the write lock without writing anything, so the journal's insert has to
  // wait on it.
  rival.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(sender.send(batch("A1", 0, 3)));
  std::this_thread::sleep_for(50ms);  // well inside the default busy time-out
  rival.exec("COMMIT");
  finish(sender);
  EXPECT_EQ(Database(db_).count(), 3);
  // The insert waited instead of failing, so no error line appears.
  EXPECT_THAT(stderr_.text(), Not(HasSubstr("insert error")));
}

// Another connection holds a new journal file as the journal opens it: the journal's switch
// to write-ahead mode and its table wait for it, within the busy time-out, as a batch does.
// Two journals meet this way when a session starts while the last one still writes its queue.
struct RivalHold {
  // Also the suffix of the generated test name.
  std::string name;
  std::vector<std::string> statements;  // run by the rival, which then holds its lock
};

class OpeningBesideARival : public OrderJournalTest,
                            public ::testing::WithParamInterface<RivalHold> {};

TEST_P(OpeningBesideARival, TheJournalOpensOnceTheRivalLetsGo) {
  // The rival opens the file before the journal does, so it must create the folder itself.
  std::filesystem::create_directories(db_.parent_path());
  Database rival(db_);
  // Each case leaves a transaction open, holding a shared, reserved or exclusive lock until the
  // COMMIT below.
  for (const std::string& statement : GetParam().statements) rival.exec(statement);
  auto sender = start();
  ASSERT_TRUE(sender.send(batch("A1", 0, 3)));
  std::this_thread::sleep_for(200ms);  // well inside the default busy time-out
  rival.exec("COMMIT");
  finish(sender);
  // No error of any kind may appear, neither a thread error from setup nor an insert error.
  EXPECT_THAT(stderr_.text(), Not(HasSubstr("error"))) << stderr_.text();
  EXPECT_EQ(Database(db_).count(), 3);
}

// The lambda turns each case's name into the test-name suffix, so names must be valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Holds, OpeningBesideARival,
    ::testing::Values(
        RivalHold{"AReader", {"CREATE TABLE rival(x)", "BEGIN", "SELECT * FROM rival"}},
        RivalHold{"AWriterInRollbackMode", {"BEGIN IMMEDIATE", "CREATE TABLE rival(x)"}},
        RivalHold{"AWriterInWriteAheadMode",
                  {"PRAGMA journal_mode=WAL", "BEGIN IMMEDIATE", "CREATE TABLE rival(x)"}},
        RivalHold{"AnExclusiveWriter", {"BEGIN EXCLUSIVE", "CREATE TABLE rival(x)"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(OrderJournalTest, ALockHeldPastTheBusyTimeOutCostsThatBatchAndTheThreadGoesOn) {
  // With a 100 ms time-out, the insert gives up while the rival still holds its lock.
  auto sender = start({.busy_timeout = 100ms});
  ASSERT_TRUE(stderr_.wait_for("started"));
  Database rival(db_);
  rival.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(sender.send(batch("A1", 0, 3)));
  ASSERT_TRUE(stderr_.wait_for("[order-logger] insert error: database is locked\n"))
      << stderr_.text();
  rival.exec("COMMIT");
  ASSERT_TRUE(sender.send(batch("A1", 10, 2)));
  finish(sender);
  Database db(db_);
  // The first batch of three is lost whole. Only the later batch, O-10 and O-11, is written.
  EXPECT_EQ(db.count(), 2);
  EXPECT_EQ(db.count("order_id IN ('O-10', 'O-11')"), 2);
  // One error line for the lost batch: it is not retried after the COMMIT.
  EXPECT_EQ(stderr_.count("insert error"), 1u);
}

TEST_F(OrderJournalTest, WaitingAtExitIsBoundedWhileTheJournalIsStuck) {
  // A 10-second time-out keeps the journal stuck on its insert, with Shutdown queued behind it.
  auto sender = start({.busy_timeout = 10s});
  ASSERT_TRUE(stderr_.wait_for("started"));
  Database rival(db_);
  rival.exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(sender.send(batch("A1", 0, 3)));
  ASSERT_TRUE(sender.send(OrderLogShutdown{}));
  // The 50 ms wait returns false while the thread is still blocked, rather than waiting the lock
  // out.
  EXPECT_FALSE(wait_for_order_loggers(50ms));
  rival.exec("COMMIT");
  EXPECT_TRUE(wait_for_order_loggers(10s));
  // After the COMMIT the stuck batch completes, so the bounded wait dropped nothing.
  EXPECT_EQ(Database(db_).count(), 3);
}

TEST_F(OrderJournalTest, AFailedRowKeepsTheRowsBeforeItAndDropsOnlyTheRestOfItsBatch) {
  std::filesystem::create_directories(db_.parent_path());
  {
    // The table is made with the journal's own statement, so the journal's IF NOT EXISTS leaves
    // it, and the trigger, in place. The scope closes this connection before the journal starts.
    Database db(db_);
    db.exec(std::string(kCreateOrdersTableSql));
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'BAD' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  auto sender = start();
  ASSERT_TRUE(sender.send(
      OrderLogBatch{"A1", {order("A", 1), order("B", 1), order("BAD", 1), order("C", 1)}}));
  ASSERT_TRUE(sender.send(OrderLogBatch{"A1", {order("D", 1)}}));
  finish(sender);

  Database db(db_);
  std::vector<Row> ids = db.query("SELECT order_id FROM orders ORDER BY id");
  // A and B stay, BAD and C are gone, and the next batch's D is written: the thread goes on after
  // the failure.
  EXPECT_EQ(ids, (std::vector<Row>{{std::string("A")}, {std::string("B")}, {std::string("D")}}));
  EXPECT_EQ(stderr_.count("[order-logger] insert error: refused by the test\n"), 1u)
      << stderr_.text();
}

TEST_F(OrderJournalTest, AnOrdersTableOfAnotherLayoutStaysAndEveryBatchIsReported) {
  std::filesystem::create_directories(db_.parent_path());
  // An orders table already exists, so the journal's IF NOT EXISTS creates nothing.
  Database(db_).exec("CREATE TABLE orders (note TEXT)");
  auto sender = start();
  ASSERT_TRUE(sender.send(batch("A1", 0, 2)));
  ASSERT_TRUE(sender.send(batch("A1", 2, 2)));
  finish(sender);

  Database db(db_);
  EXPECT_EQ(db.query("SELECT sql FROM sqlite_master WHERE name = 'orders'")[0][0],
            Value(std::string("CREATE TABLE orders (note TEXT)")));
  // Each of the two batches fails on the missing column and is reported on its own line.
  EXPECT_EQ(
      stderr_.count("[order-logger] insert error: table orders has no column named account_id\n"),
      2u)
      << stderr_.text();
  EXPECT_THAT(stderr_.text(), HasSubstr("[order-logger] shutting down"));
}

TEST_F(OrderJournalTest, ASetUpFailureEndsTheThreadWithItsTextAndLaterSendsFail) {
  // Each case prepares a path on which setup fails at a different step: making folders, opening,
  // switching mode, or creating the table.
  struct Case {
    std::string name;
    std::function<std::filesystem::path(const std::filesystem::path&)>
        prepare;  // gives the journal path
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a file where a folder must be",
       [](const std::filesystem::path& root) {
         // The parent is a regular file, so no folders can be made beneath it.
         write_file(root / "plain-file", "x");
         return root / "plain-file" / "sub" / "orders.db";
       },
       "Failed to create DB directory: "},
      {"a folder where the file must be",
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "orders.db");
         return root / "orders.db";
       },
       "Failed to open orders DB: unable to open database file"},
      {"a file that is no database",
       [](const std::filesystem::path& root) {
         // Opening succeeds, but the bytes carry no SQLite header, so the first statement that
         // reads the file fails.
         write_file(root / "orders.db", std::string(4096, 'x'));
         return root / "orders.db";
       },
       "Failed to set WAL mode: file is not a database"},
      {"an index already named orders",
       [](const std::filesystem::path& root) {
         Database db(root / "orders.db");
         // IF NOT EXISTS skips only an existing table; an index already holding the name makes
         // CREATE TABLE fail.
         db.exec("CREATE TABLE other (x TEXT); CREATE INDEX orders ON other (x)");
         return root / "orders.db";
       },
       "Failed to create orders table: there is already an index named orders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and capture. The inner capture stacks on the fixture's and,
    // when destroyed, restores the fixture's pipe.
    ScratchFolder root;
    StderrCapture lines;
    auto sender = start_order_logger(c.prepare(root.path()));
    // Starting succeeds even though setup fails later, on the journal's own thread.
    ASSERT_TRUE(sender.has_value());
    ASSERT_TRUE(wait_for_order_loggers(10s));
    // Once the thread has ended, sending reports failure.
    EXPECT_FALSE(sender->send(batch("A1", 0, 1)));
    EXPECT_THAT(lines.text(), HasSubstr("[order-logger] thread error: " + c.text));
    EXPECT_EQ(lines.count("\n"), 1u) << lines.text();  // nothing started, nothing shut down
  }
}

TEST_F(OrderJournalTest, EverythingQueuedBeforeTheEndIsWritten) {
  enum class Ending { Shutdown, EverySenderGone };
  for (Ending ending : {Ending::Shutdown, Ending::EverySenderGone}) {
    SCOPED_TRACE(ending == Ending::Shutdown ? "shutdown" : "every sender gone");
    // Removing the folder gives each pass an empty file. The expected count is 20 batches of 50,
    // which is 1000.
    std::filesystem::remove_all(db_.parent_path());
    // A capture per pass, so the ending check looks only at this pass's lines.
    StderrCapture lines;
    auto sender = start();
    OrderLogSender copy = sender;  // as when two places hold the session's sender
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(sender.send(batch("A1", i * 50, 50)));
    if (ending == Ending::Shutdown) {
      ASSERT_TRUE(copy.send(OrderLogShutdown{}));
      // Its ids start at 5000. Had it been written, the count would exceed 1000.
      copy.send(batch("A1", 5000, 5));  // after the end: never written
    } else {
      // The journal ends only once both handles are gone; releasing one alone would leave it
      // waiting.
      copy.release();
      sender.release();
    }
    ASSERT_TRUE(wait_for_order_loggers(30s));
    EXPECT_EQ(Database(db_).count(), 1000);
    std::string text = lines.text();
    EXPECT_TRUE(text.ends_with("[order-logger] shutting down\n")) << text;
    // In both endings, a send after the thread has ended fails.
    EXPECT_FALSE(sender.send(batch("A1", 6000, 1)));
  }
}

TEST_F(OrderJournalTest, TheThreadIsNamedOrderLogger) {
  auto sender = start();
  auto named = [] {
    // Each thread of this process has a comm file under /proc/self/task holding its name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm == "order-logger") return true;
    }
    return false;
  };
  bool found = false;
  // Polls for up to five seconds, since the name may be set only after start returns.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !found && std::chrono::steady_clock::now() < deadline;) {
    found = named();
    if (!found) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(found);
  finish(sender);
}

TEST_F(OrderJournalTest, WindowCloseShutsTheSessionJournalDownAndWaitsForEveryQueue) {
  // An earlier session, disconnected with batches still queued.
  auto earlier = start();
  // Five batches of 200 give 1000 rows for A1, still queued when the earlier session shuts down
  // and lets go.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(earlier.send(batch("A1", i * 200, 200)));
  ASSERT_TRUE(earlier.send(OrderLogShutdown{}));
  earlier.release();

  GuiState gui(std::nullopt);
  // The session's sender sits in a guarded slot; lock gives access to it while sending.
  gui.session.order_log_tx.set(start());
  for (int i = 5; i < 10; ++i) {
    auto tx = gui.session.order_log_tx.lock();
    ASSERT_TRUE((*tx)->send(batch("A2", i * 200, 200)));
  }
  // Must clear the slot and wait for both journal threads, the earlier one included.
  shutdown_journal_for_exit(gui, 10s);

  EXPECT_FALSE(gui.session.order_log_tx.get().has_value());
  // A zero wait succeeds only if every thread has already ended.
  EXPECT_TRUE(wait_for_order_loggers(0ms));
  Database db(db_);
  EXPECT_EQ(db.count("account_id = 'A1'"), 1000);
  EXPECT_EQ(db.count("account_id = 'A2'"), 1000);
  // One shutdown line per journal thread.
  EXPECT_EQ(stderr_.count("[order-logger] shutting down\n"), 2u);
}

TEST_F(OrderJournalTest, WindowCloseWithoutASessionReturnsAtOnce) {
  GuiState gui(std::nullopt);
  // With no sender stored, it returns without waiting.
  shutdown_journal_for_exit(gui, 10s);
  EXPECT_FALSE(gui.session.order_log_tx.get().has_value());
}

struct ToolRun {
  // Stays -1 when popen fails or the tool does not exit normally.
  int exit_code = -1;
  std::string out;
};

// The sqlite3 command-line tool, reading the file on its own, with no busy wait of its own.
ToolRun sqlite3_tool(const std::filesystem::path& db, const std::string& sql) {
  // Single quotes wrap the path and the SQL, so neither may contain one. 2>&1 puts the tool's
  // errors into out, where failed assertions show them.
  std::string command = "sqlite3 -readonly '" + db.string() + "' '" + sql + "' 2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) run.out += buffer;
  int status = ::pclose(pipe);
  // pclose gives a wait status; only a normal exit yields an exit code.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

TEST_F(OrderJournalTest, TheCommandLineToolReadsWholeBatchesWhileTheJournalWrites) {
  constexpr int kBatch = 500;
  constexpr int kBatches = 30;
  auto sender = start();
  ASSERT_TRUE(stderr_.wait_for("started"));
  // The tool opens the file separately and still sees write-ahead mode.
  EXPECT_EQ(sqlite3_tool(db_, "PRAGMA journal_mode;").out, "wal\n");
  std::int64_t last = 0;
  for (int i = 0; i < kBatches; ++i) {
    ASSERT_TRUE(sender.send(batch("A1", i * kBatch, kBatch)));
    // Counts rows while the journal may be mid-batch. A count that is a multiple of 500 shows that
    // each batch becomes visible whole, never in part.
    ToolRun run = sqlite3_tool(db_, "SELECT count(*) FROM orders;");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // stoll reads the leading digits and ignores the trailing newline.
    std::int64_t seen = std::stoll(run.out);
    EXPECT_EQ(seen % kBatch, 0) << "a reader saw half a batch";
    // Counts never go down, because batches are only ever added.
    EXPECT_GE(seen, last);
    last = seen;
  }
  finish(sender);
  // Thirty batches of 500 give 15000 rows once the journal has finished.
  EXPECT_EQ(sqlite3_tool(db_, "SELECT count(*) FROM orders;").out,
            std::to_string(kBatch * kBatches) + "\n");
}

TEST(OrdersDbPath, SitsBesideTheSettingsFile) {
  ScratchFolder folder;
  ScopedEnvironment environment;
  // With APPDATA set, the database sits in a fixed subfolder of it.
  environment.set("APPDATA", folder.path().string());
  auto path = orders_db_path();
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(*path, folder.path() / "orvantix" / "orders.db");
}

TEST(OrdersDbPath, FailsAsTheSettingsPathDoes) {
  ScopedEnvironment environment;
  // All three variables are unset, so no base folder can be found; the error names APPDATA.
  for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"})
    environment.set(name, std::nullopt);
  auto path = orders_db_path();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().display(), "config error: Cannot determine APPDATA directory");
}

}  // namespace
}  // namespace orvantix::app
