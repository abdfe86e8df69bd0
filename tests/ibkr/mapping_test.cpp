// Tests of the IBKR mapping tables: orders, statuses, time in force, accounts and stock contracts.
#include "ibkr/mapping.hpp"

#include <gtest/gtest.h>

namespace orvantix::ibkr {
namespace {

// Every test order is 100 shares of ABC, order id 17 under client id 7, in account DU1, with the
// order state PreSubmitted. The tests vary only the action, type, time in force and limit, so each
// one probes a single table. With no status record, that PreSubmitted state is what yields
// PENDING.
tws::OpenOrder open_order(std::string action, std::string type, std::string tif,
                          std::optional<double> limit = std::nullopt) {
  tws::OpenOrder open;
  open.contract.symbol = "ABC";
  open.order = tws::Order{.order_id = 17,
                          .client_id = 7,
                          .action = std::move(action),
                          .total_quantity = "100",
                          .order_type = std::move(type),
                          .lmt_price = limit,
                          .tif = std::move(tif),
                          .account = "DU1"};
  open.state.status = "PreSubmitted";
  return open;
}

TEST(IbkrOrderMapping, MarketBuyWithoutStatus) {
  // The key joins client id 7 and order id 17 as "7:17", and the chain id takes the same value.
  // tif and time_in_force carry the same word. No limit_price is set, so a market order leaves it
  // empty.
  core::Order expected{
      .account = "DU1",
      .order_id = "7:17",  // order ids are counted per client id
      .order_type = "MARKET",
      .instrument = "ABC",
      .status = "PENDING",
      .side = "BUY",
      .tif = "DAY",
      .order_chain_id = "7:17",
      .quantity = 100.0,
      .time_in_force = "DAY",
  };
  EXPECT_EQ(map_ibkr_order_fields(open_order("BUY", "MKT", "DAY"), std::nullopt), expected);
}

TEST(IbkrOrderMapping, SideTypeAndTimeInForceTables) {
  struct Case {
    std::string action, type, tif;
    std::string side, mapped_type, mapped_tif;
  };
  // Each row gives TWS's action, type and time in force, then the side, type and time in force
  // expected back. Matching is exact: lowercase "buy" comes out as SELL, and the unknown type "stp
  // lmt" and TRAIL pass through unchanged. Time-in-force words outside DAY, GTC, IOC and GTD fall
  // back to DAY, the empty one included.
  const Case cases[] = {
      {"SELL", "LMT", "GTC", "SELL", "LIMIT", "GTC"},
      {"SSHORT", "STP", "IOC", "SELL", "STOP", "IOC"},
      {"SLONG", "STP LMT", "GTD", "SELL", "STOP_LIMIT", "GTD"},
      {"buy", "stp lmt", "FOK", "SELL", "stp lmt", "DAY"},  // exact, case-sensitive
      {"BUY", "TRAIL", "OPG", "BUY", "TRAIL", "DAY"},
      {"BUY", "MKT", "DTC", "BUY", "MARKET", "DAY"},
      {"BUY", "MKT", "AUC", "BUY", "MARKET", "DAY"},
      {"BUY", "MKT", "", "BUY", "MARKET", "DAY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.type + " " + c.tif);
    auto order = map_ibkr_order_fields(open_order(c.action, c.type, c.tif), std::nullopt);
    EXPECT_EQ(order.side, c.side);
    EXPECT_EQ(order.order_type, c.mapped_type);
    EXPECT_EQ(order.tif, c.mapped_tif);
    // Both time-in-force fields are checked, so a mapping that filled only one of them fails here.
    EXPECT_EQ(order.time_in_force, c.mapped_tif);
  }
}

TEST(IbkrOrderMapping, LimitSellShort) {
  // The limit 10.5 passes through unchanged as limit_price. SSHORT maps to SELL, as it does in the
  // table above.
  auto order = map_ibkr_order_fields(open_order("SSHORT", "LMT", "GTC", 10.5), std::nullopt);
  EXPECT_EQ(order.side, "SELL");
  EXPECT_EQ(order.order_type, "LIMIT");
  EXPECT_EQ(order.limit_price, 10.5);
  EXPECT_EQ(order.tif, "GTC");
}

TEST(IbkrOrderMapping, StatusSuppliesStatusAndFillFigures) {
  struct Case {
    const char* name;
    tws::OrderStatus status;
    std::optional<double> average;
  };
  // An avg_fill_price of 0 means no fill price yet, so average_price comes back empty rather than
  // 0.
  const Case cases[] = {
      {"filled",
       {.order_id = 17,
        .status = "Filled",
        .filled = "100",
        .remaining = "0",
        .avg_fill_price = 12.34},
       12.34},
      {"no fill price yet",
       {.order_id = 17, .status = "Filled", .filled = "100", .remaining = "0", .avg_fill_price = 0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = map_ibkr_order_fields(open_order("BUY", "LMT", "DAY", 12.5), c.status);
    // The record's Filled wins over the order's PreSubmitted state. The quantities are read from
    // the record's strings "100" and "0".
    EXPECT_EQ(order.status, "FILLED");  // from the status, not the order state
    EXPECT_EQ(order.filled_quantity, 100.0);
    EXPECT_EQ(order.remaining_quantity, 0.0);
    EXPECT_EQ(order.average_price, c.average);
  }
}

// TWS may skip statuses: the stored status record can lag behind the open order's own state.
TEST(IbkrOrderMapping, TheStatusFurtherAlongIsTheOrders) {
  struct Case {
    const char* name;
    const char* state;
    tws::OrderStatus status;
    const char* expected;
    double filled, remaining;
  };
  // The order of progress is pending, then working, then final, and the further one of state and
  // record wins. Between two finals, the record's wins. When the state's Filled wins over a
  // Submitted record, the fill becomes the whole 100 with 0 remaining, overriding the record's 40
  // and 60.
  const Case cases[] = {
      {"a fill seen only in the order state",
       "Filled",
       {.status = "Submitted", .filled = "0", .remaining = "100"},
       "FILLED",
       100,
       0},
      {"a part fill in the status, then the state Filled",
       "Filled",
       {.status = "Submitted", .filled = "40", .remaining = "60"},
       "FILLED",
       100,
       0},
      {"a cancel seen only in the order state",
       "Cancelled",
       {.status = "Submitted", .filled = "0", .remaining = "100"},
       "CANCELLED",
       0,
       100},
      {"a final status over an older working state",
       "Submitted",
       {.status = "Filled", .filled = "100", .remaining = "0"},
       "FILLED",
       100,
       0},
      {"working over pending",
       "PreSubmitted",
       {.status = "Submitted", .filled = "10", .remaining = "90"},
       "WORKING",
       10,
       90},
      {"pending state, working status",
       "Submitted",
       {.status = "PreSubmitted", .filled = "0", .remaining = "100"},
       "WORKING",
       0,
       100},
      {"two finals: the status record's",
       "Cancelled",
       {.status = "Filled", .filled = "100", .remaining = "0"},
       "FILLED",
       100,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto open = open_order("BUY", "LMT", "DAY", 12.5);
    open.state.status = c.state;
    auto order = map_ibkr_order_fields(open, c.status);
    EXPECT_EQ(order.status, c.expected);
    EXPECT_EQ(order.filled_quantity, c.filled);
    EXPECT_EQ(order.remaining_quantity, c.remaining);
  }
  // A Filled state with no record at all still counts as a full fill of the order's 100 shares.
  SCOPED_TRACE("a fill seen only in the order state, with no status record at all");
  auto open = open_order("BUY", "LMT", "DAY", 12.5);
  open.state.status = "Filled";
  auto order = map_ibkr_order_fields(open, std::nullopt);
  EXPECT_EQ(order.status, "FILLED");
  EXPECT_EQ(order.filled_quantity, 100);
  EXPECT_EQ(order.remaining_quantity, 0);
}

// Orders entered by hand in TWS all carry order id 0; only their permanent ids tell them apart.
TEST(IbkrOrderMapping, AnOrderEnteredInTwsGoesByItsPermanentId) {
  // Order id 0 with a permanent id gives the key "perm:" followed by that id. The chain id takes
  // the same key, and is_manual_order_key recognises it.
  auto open = open_order("SELL", "STP", "GTC");
  open.order.order_id = 0;
  open.order.perm_id = 9876543210;
  auto order = map_ibkr_order_fields(open, std::nullopt);
  EXPECT_EQ(order.order_id, "perm:9876543210");
  EXPECT_EQ(order.order_chain_id, "perm:9876543210");
  EXPECT_TRUE(is_manual_order_key(*order.order_id));

  open.order.order_id = 17;  // an order of an API client goes by its client id and order id
  open.order.client_id = 2001;
  EXPECT_EQ(map_ibkr_order_fields(open, std::nullopt).order_id, "2001:17");
  EXPECT_FALSE(is_manual_order_key("2001:17"));
  // With zeros throughout there is no permanent id to go by, so the key stays in the client:order
  // form.
  EXPECT_EQ(ibkr_order_key(0, 0, 0), "0:0");  // no permanent id to go by
}

TEST(IbkrOrderMapping, StatusWords) {
  // Known TWS status words map to our statuses. PendingCancel, the lowercase "submitted" and the
  // empty word have no entry and pass through unchanged, which shows the match is case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
      {"PendingCancel", "PendingCancel"},
      {"submitted", "submitted"},
      {"", ""},
  };
  for (const auto& [tws, ours] : cases) {
    SCOPED_TRACE(tws);
    EXPECT_EQ(map_ibkr_order_status(tws), ours);
  }
}

// Only the uppercase prefix DU marks paper money; "du444" and "D123" do not. Each record repeats
// the id as its account code and carries USD.
TEST(IbkrAccountRecord, PaperAccountsStartWithDU) {
  const std::pair<const char*, bool> cases[] = {
      {"DU123", true}, {"U123", false}, {"du444", false}, {"D123", false}};
  for (const auto& [id, paper] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(
        ibkr_account_record(id),
        (core::Account{.id = id, .account_code = id, .paper_money = paper, .currency = "USD"}));
  }
}

// A symbol becomes a USD stock contract routed through SMART.
TEST(IbkrStockContract, SmartRoutedUsdStock) {
  EXPECT_EQ(
      stock_contract("MSFT"),
      (tws::Contract{.symbol = "MSFT", .sec_type = "STK", .exchange = "SMART", .currency = "USD"}));
}

}  // namespace
}  // namespace orvantix::ibkr
