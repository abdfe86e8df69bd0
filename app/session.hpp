// The session: its gate, storing it, ending it, and the hand-off to its journal.
//
// One session at a time, in the phases of SessionLifecycle (app/session_lifecycle.hpp):
// "connect" passes begin_connect, opens the back end and the journal, stores them through its
// ConnectAttempt and, when it returns, leaves the session Live (or Idle, had it failed or had
// its session ended meanwhile); "disconnect" and a lost stream end it with end_session. These
// are the only steps that write GuiState's `session` (app/session_state.hpp): its `broker`,
// `order_log_tx`, `stop_requested`, and its phase, generation and whether it is connected
// through its `lifecycle` (but for the journal's shutdown at exit).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "app/session_lifecycle.hpp"
#include "core/app_state.hpp"
#include "core/broker.hpp"
#include "core/records.hpp"

namespace orvantix::app {

// ---- Opening a session ------------------------------------------------------------------------

// What a connect hands back when it stores its session: the session's generation, and the
// opening state's "state-update" payload, numbered in the hold that stored the snapshot.
struct StoredSession {
  std::uint64_t generation = 0;
  std::string opening_state;
};

// The "connect" under way, from its gate (begin_connect) until it is dropped on whichever way
// the command leaves, when the phase goes Live or Idle. Dropped after its session ended, it
// takes apart what the end did not find stored yet.
class ConnectAttempt {
 public:
  ConnectAttempt(ConnectAttempt&& other) noexcept;
  ConnectAttempt& operator=(ConnectAttempt&&) = delete;
  ~ConnectAttempt();

  // Makes the opened session the newest one, its parts stored in this order: the generation
  // moved on (anything of an earlier session stops applying, and the new one is connected),
  // the broker, the snapshot with the close ledger restarted from its orders,
  // `stop_requested` cleared, and last the journal. The phase stays Connecting until the
  // attempt is dropped.
  StoredSession store(const std::shared_ptr<core::Broker>& broker, const core::AppState& state,
                      OrderLogSender journal, const SessionSettings& settings);

 private:
  friend std::expected<ConnectAttempt, std::string> begin_connect(GuiState& gui);
  explicit ConnectAttempt(GuiState& gui) : gui_(&gui) {}

  GuiState* gui_;                        // null once moved from
  std::optional<std::uint64_t> stored_;  // the generation of the session it stored
};

// The gate of "connect": one session at a time, since a second open would replace a live
// broker and journal and leave the first session's pump feeding the second one's screen.
// Fails with "Already connecting. Wait for the connection to finish." while another connect is
// under way, and "Already connected. Disconnect first." while a session is connected.
std::expected<ConnectAttempt, std::string> begin_connect(GuiState& gui);

// ---- The journal ------------------------------------------------------------------------------

// One batch for the journal; nothing for an empty list. A journal that has ended is ignored.
void send_to_order_logger(const OrderLogSender& sender, const std::string& account_id,
                          const std::vector<core::Order>& orders);

// One batch for the journal of the session `generation`; nothing once that session is over.
// Takes session.order_log_tx; may be called with app_state held (app_state, then
// session.order_log_tx).
void journal_orders(GuiState& gui, std::uint64_t generation, const std::string& account_id,
                    const std::vector<core::Order>& orders);

// ---- Telling the page -------------------------------------------------------------------------

// "connection-status" {connected, account, status}, told under session.status_told; with
// `only_while_live`, only while that session is still the newest. True when it was told.
bool tell_connection_status(GuiState& gui, Shell& shell, bool connected,
                            const std::optional<std::string>& account, std::string_view status,
                            std::optional<std::uint64_t> only_while_live = std::nullopt);

// ---- Ending a session -------------------------------------------------------------------------

// Takes a session apart for `cause` (see EndCause): the generation moved on first, so nothing
// of the old session applies any more; stop asked, the broker disconnected and released, the
// journal shut down, "connection-status" {false, null, status} (but for a lost session whose
// end a disconnect overtook). False, and nothing done, when the cause ends no session (a lost
// stream of a session that is no longer the newest).
bool end_session(const CommandContext& context, std::string_view status, const EndCause& cause);

}  // namespace orvantix::app
