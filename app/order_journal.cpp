// The order journal: opening "orders.db", writing batches, the "order-logger" thread and its exit
// wait.
#include "app/order_journal.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "core/config_path.hpp"
#include "core/diagnostics.hpp"
#include "core/json_write.hpp"

namespace orvantix::app {

struct OrderJournal::Connection {
  sqlite3* db = nullptr;
  // Prepared on the first batch and kept for the life of the connection.
  sqlite3_stmt* insert = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }

  std::string error_text() const { return sqlite3_errmsg(db); }

  // Runs `sql` (no result rows wanted); the error text on failure.
  std::optional<std::string> exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string text = message ? message : error_text();
    sqlite3_free(message);
    return text;
  }

  // As `exec`, tried again while the file is busy until `deadline`. Where waiting inside a
  // statement could deadlock, SQLite answers busy at once rather than wait out its busy
  // time-out: a connection that has read a new file and needs it alone to switch its mode,
  // while another writes it, as when a session's journal opens while the last session's
  // still writes its queue. Each try starts holding no lock, so waiting between tries cannot.
  std::optional<std::string> exec_until(const char* sql,
                                        std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      std::optional<std::string> error = exec(sql);
      if (!error || (sqlite3_errcode(db) & 0xff) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() >= deadline) {
        return error;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

namespace {

void report_insert_error(std::string_view text) {
  core::diag("[order-logger] insert error: {}", text);
}

int bind_text(sqlite3_stmt* statement, int index, const std::optional<std::string>& value) {
  if (!value) return sqlite3_bind_null(statement, index);
  return sqlite3_bind_text64(statement, index, value->data(), value->size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
}

int bind_int(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& value) {
  return value ? sqlite3_bind_int64(statement, index, *value) : sqlite3_bind_null(statement, index);
}

int bind_real(sqlite3_stmt* statement, int index, const std::optional<double>& value) {
  return value ? sqlite3_bind_double(statement, index, *value)
               : sqlite3_bind_null(statement, index);
}

std::string raw_json(const core::Order& order) {
  try {
    return core::serialize(order);
  } catch (const std::exception&) {
    return {};  // the row is still worth having without its JSON
  }
}

// Binds all 17 parameters (every one, every row: a reused statement keeps old bindings).
// SQLITE_OK, or the first bind's failure.
int bind_order(sqlite3_stmt* statement, const std::string& account_id, const core::Order& order) {
  std::optional<std::int64_t> final_status;
  if (order.final_status) final_status = *order.final_status ? 1 : 0;
  const int results[] = {
      bind_text(statement, 1, account_id),
      bind_text(statement, 2, order.order_id),
      bind_text(statement, 3, order.order_chain_id),
      bind_int(statement, 4, order.version),
      bind_text(statement, 5, order.instrument),
      bind_text(statement, 6, order.side),
      bind_text(statement, 7, order.order_type),
      bind_text(statement, 8, order.status),
      bind_int(statement, 9, final_status),
      bind_real(statement, 10, order.quantity),
      bind_real(statement, 11, order.limit_price),
      bind_real(statement, 12, order.average_price),
      bind_real(statement, 13, order.filled_quantity),
      bind_text(statement, 14, order.tif),
      bind_text(statement, 15, order.issue_time),
      bind_text(statement, 16, order.transaction_time),
      bind_text(statement, 17, raw_json(order)),
  };
  for (int result : results) {
    if (result != SQLITE_OK) return result;
  }
  return SQLITE_OK;
}

}  // namespace

OrderJournal::OrderJournal(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
OrderJournal::OrderJournal(OrderJournal&&) noexcept = default;
OrderJournal& OrderJournal::operator=(OrderJournal&&) noexcept = default;
OrderJournal::~OrderJournal() = default;

std::expected<OrderJournal, std::string> OrderJournal::open(const std::filesystem::path& db_path,
                                                            OrderJournalSettings settings) {
  if (auto parent = db_path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
      return std::unexpected(fmt::format("Failed to create DB directory: {}", error.message()));
  }

  auto connection = std::make_unique<Connection>();
  int opened = sqlite3_open_v2(db_path.c_str(), &connection->db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (opened != SQLITE_OK) {
    std::string text = connection->db ? connection->error_text() : sqlite3_errstr(opened);
    return std::unexpected(fmt::format("Failed to open orders DB: {}", text));
  }
  sqlite3_busy_timeout(connection->db, static_cast<int>(settings.busy_timeout.count()));
  const auto deadline = std::chrono::steady_clock::now() + settings.busy_timeout;

  // The mode it answers is not checked: where SQLite keeps another mode, the journal still works.
  if (auto error = connection->exec_until("PRAGMA journal_mode=WAL;", deadline)) {
    return std::unexpected(fmt::format("Failed to set WAL mode: {}", *error));
  }
  if (auto error = connection->exec_until(std::string(kCreateOrdersTableSql).c_str(), deadline)) {
    return std::unexpected(fmt::format("Failed to create orders table: {}", *error));
  }
  return OrderJournal(std::move(connection));
}

void OrderJournal::write(const OrderLogBatch& batch) {
  Connection& c = *connection_;
  if (!c.insert) {
    if (sqlite3_prepare_v3(c.db, kInsertOrderSql.data(), static_cast<int>(kInsertOrderSql.size()),
                           SQLITE_PREPARE_PERSISTENT, &c.insert, nullptr) != SQLITE_OK) {
      report_insert_error(c.error_text());
      sqlite3_finalize(c.insert);
      c.insert = nullptr;  // tried again with the next batch
      return;
    }
  }

  // One transaction per batch: in WAL mode every commit waits for the disk, and a commit per
  // row lets the queue outgrow the disk when full order lists come several times a second.
  // IMMEDIATE takes the write lock up front, so a busy database is waited for here, within
  // the busy time-out, and not found half-way through the batch.
  if (auto error = c.exec("BEGIN IMMEDIATE")) {
    report_insert_error(*error);
    return;
  }
  for (const core::Order& order : batch.orders) {
    int result = bind_order(c.insert, batch.account_id, order);
    if (result == SQLITE_OK) result = sqlite3_step(c.insert);
    std::string error = result == SQLITE_DONE ? std::string() : c.error_text();
    sqlite3_reset(c.insert);
    if (result != SQLITE_DONE) {
      report_insert_error(error);
      break;  // the rest of the batch is dropped
    }
  }
  // After a failed row SQLite may have rolled the transaction back already (a full disk, an
  // I/O error); when it has not, the rows before the failure are kept.
  if (sqlite3_get_autocommit(c.db)) return;
  if (auto error = c.exec("COMMIT")) {
    report_insert_error(*error);
    c.exec("ROLLBACK");
  }
}

void run_order_logger(const std::filesystem::path& db_path, OrderLogReceiver receiver,
                      OrderJournalSettings settings) {
  auto journal = OrderJournal::open(db_path, settings);
  if (!journal) {
    // Returning drops the receiver, so every later send of this session fails.
    core::diag("[order-logger] thread error: {}", journal.error());
    return;
  }
  core::diag("[order-logger] started, db={}", db_path.string());
  while (true) {
    std::optional<OrderLogMessage> message = receiver.recv();
    if (!message || std::holds_alternative<OrderLogShutdown>(*message)) break;
    journal->write(std::get<OrderLogBatch>(*message));
  }
  core::diag("[order-logger] shutting down");
}

std::expected<std::filesystem::path, core::BrokerError> orders_db_path() {
  auto config = core::config_path();
  if (!config) return std::unexpected(config.error());
  return config->replace_filename("orders.db");
}

namespace {

// Journal threads that have started and not yet ended, for the wait at window close.
struct RunningLoggers {
  std::mutex mutex;
  std::condition_variable ended;  // a journal thread ended
  int count = 0;                  // guarded by mutex
};

RunningLoggers& running_loggers() {
  // Never destroyed: a detached journal thread may still end while the process exits.
  static RunningLoggers* running = new RunningLoggers;
  return *running;
}

void logger_started() {
  std::lock_guard lock(running_loggers().mutex);
  ++running_loggers().count;
}

void logger_ended() {
  RunningLoggers& running = running_loggers();
  {
    std::lock_guard lock(running.mutex);
    --running.count;
  }
  running.ended.notify_all();
}

}  // namespace

std::expected<OrderLogSender, std::string> start_order_logger(const std::filesystem::path& db_path,
                                                              OrderJournalSettings settings) {
  auto [sender, receiver] = core::make_channel<OrderLogMessage>();
  logger_started();
  try {
    // Ends on Shutdown or when the session's last sender is gone; never joined.
    std::thread thread([db_path, receiver = std::move(receiver), settings]() mutable {
      pthread_setname_np(pthread_self(), "order-logger");
      // Nothing may leave the thread's body (that ends the process), and the close's wait
      // must hear of the end however the journal stopped.
      try {
        run_order_logger(db_path, std::move(receiver), settings);
      } catch (...) {
        core::diag("[order-logger] thread error: {}", job_failure_text(std::current_exception()));
      }
      logger_ended();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    logger_ended();
    return std::unexpected(
        fmt::format("Failed to spawn order-logger thread: {}", error.code().message()));
  }
  return std::move(sender);
}

bool wait_for_order_loggers(std::chrono::milliseconds timeout) {
  RunningLoggers& running = running_loggers();
  std::unique_lock lock(running.mutex);
  return running.ended.wait_for(lock, timeout, [&] { return running.count == 0; });
}

void shutdown_journal_for_exit(GuiState& gui, std::chrono::milliseconds timeout) {
  if (std::optional<OrderLogSender> sender = gui.session.order_log_tx.exchange(std::nullopt)) {
    sender->send(OrderLogShutdown{});
  }
  // Also covers a thread of an earlier session still writing its queue after "disconnect".
  wait_for_order_loggers(timeout);
}

}  // namespace orvantix::app
