// The order journal "orders.db": its table, its writer thread "order-logger" and the exit wait.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/gui_state.hpp"
#include "app/order_log.hpp"
#include "core/broker_error.hpp"

namespace orvantix::app {

// The table, kept exactly as outside readers of the file have always found it.
inline constexpr std::string_view kCreateOrdersTableSql =
    "CREATE TABLE IF NOT EXISTS orders (\n"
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
    "        );";

// One row per order; a repeated (order id, version) replaces the older row.
inline constexpr std::string_view kInsertOrderSql =
    "INSERT OR REPLACE INTO orders (\n"
    "            account_id, order_id, order_chain_id, version,\n"
    "            instrument, side, order_type, status, final_status,\n"
    "            quantity, limit_price, average_price, filled_quantity,\n"
    "            tif, issue_time, transaction_time, raw_json\n"
    "        ) VALUES (\n"
    "            ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17\n"
    "        )";

struct OrderJournalSettings {
  // How long a statement retries while another connection (another session's journal, an
  // outside reader taking a write lock) holds the database.
  std::chrono::milliseconds busy_timeout{5000};
};

// One open journal database. Only the "order-logger" thread uses it; not thread-safe.
class OrderJournal {
 public:
  // Creates the missing folders above `db_path`, opens (or creates) the database read-write,
  // switches it to write-ahead journaling and creates the table when missing. The error is
  // the failed step's text: "Failed to create DB directory: {}", "Failed to open orders DB:
  // {}", "Failed to set WAL mode: {}" or "Failed to create orders table: {}".
  static std::expected<OrderJournal, std::string> open(const std::filesystem::path& db_path,
                                                       OrderJournalSettings settings = {});

  OrderJournal(OrderJournal&&) noexcept;
  OrderJournal& operator=(OrderJournal&&) noexcept;
  ~OrderJournal();

  // Writes the batch's orders, in order, as one transaction under the batch's account id.
  // The first failure prints "[order-logger] insert error: {}" and skips the rest of the
  // batch; the rows before it are still committed when SQLite kept the transaction open.
  void write(const OrderLogBatch& batch);

 private:
  struct Connection;
  explicit OrderJournal(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

// The body of the "order-logger" thread: opens the journal at `db_path` (on failure prints
// "[order-logger] thread error: {}" and ends), prints "[order-logger] started, db={}", then
// writes every batch in the order received. Ends, printing "[order-logger] shutting down",
// on Shutdown or once every sender is gone, after writing everything queued before that.
void run_order_logger(const std::filesystem::path& db_path, OrderLogReceiver receiver,
                      OrderJournalSettings settings = {});

// "orders.db" beside "config.toml"; fails as config_path does.
std::expected<std::filesystem::path, core::BrokerError> orders_db_path();

// Creates the session's journal channel and starts a detached thread named "order-logger"
// running run_order_logger on it. Fails with "Failed to spawn order-logger thread: {}" (the
// operating system's text) when the thread cannot start; the channel is then discarded.
std::expected<OrderLogSender, std::string> start_order_logger(const std::filesystem::path& db_path,
                                                              OrderJournalSettings settings = {});

// Waits at most `timeout` for every journal thread started so far to end. True when none is
// left running.
bool wait_for_order_loggers(std::chrono::milliseconds timeout);

// At window close: takes the sender out of `gui.session.order_log_tx`, sends it Shutdown, and
// waits at most `timeout` for the journal threads to write what is queued and end, so the
// process does not end in the middle of a batch that was handed over before the close.
void shutdown_journal_for_exit(GuiState& gui, std::chrono::milliseconds timeout);

}  // namespace orvantix::app
