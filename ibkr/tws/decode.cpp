// The field layouts of the incoming messages our client reads, by server version.
#include "ibkr/tws/decode.hpp"

#include <charconv>
#include <string_view>

#include "ibkr/tws/versions.hpp"

namespace orvantix::ibkr::tws {

namespace {

// Incoming message ids.
constexpr int kOrderStatus = 3;
constexpr int kErrorMessage = 4;
constexpr int kOpenOrder = 5;
constexpr int kNextValidId = 9;
constexpr int kContractData = 10;
constexpr int kExecutionData = 11;
constexpr int kManagedAccounts = 15;
constexpr int kCurrentTime = 49;
constexpr int kContractDataEnd = 52;
constexpr int kOpenOrderEnd = 53;
constexpr int kExecutionDataEnd = 55;
constexpr int kCommissionReport = 59;
constexpr int kPositionData = 61;
constexpr int kPositionEnd = 62;
constexpr int kAccountSummary = 63;
constexpr int kAccountSummaryEnd = 64;
constexpr int kSymbolSamples = 79;
constexpr int kPnl = 94;

// The count of a repeated group whose items take at least `per_item` fields each. A count
// the rest of the message cannot hold makes the message unreadable at once: skipping a
// hostile 2147483647 items field by field would hold the reader thread for seconds.
std::expected<std::size_t, std::string> read_count(FieldReader& r, std::size_t per_item,
                                                   std::string_view what) {
  // Dividing the remaining count instead of multiplying the item count cannot overflow. With
  // per_item 8 and 20 fields left, a count of 2 passes and a count of 3 is refused.
  int count = r.integer();
  if (count < 0) return std::unexpected("negative " + std::string(what));
  if (static_cast<std::size_t>(count) > r.remaining() / per_item) {
    return std::unexpected(std::string(what) + " " + std::to_string(count) +
                           " exceeds the message");
  }
  return static_cast<std::size_t>(count);
}

// Every condition type carries a conjunction and then its own fields.
bool skip_condition(FieldReader& r) {
  // The type comes before the conjunction. A type not listed below makes the rest of the message
  // impossible to locate, so the caller gives up on the whole message.
  int type = r.integer();
  r.skip();  // conjunction
  switch (type) {
    // Each case skips exactly the fields named in its comment.
    case 1: r.skip(5); return true;  // price: isMore, price, conId, exchange, triggerMethod
    case 3: r.skip(2); return true;  // time: isMore, time
    case 4: r.skip(2); return true;  // margin: isMore, percent
    case 5: r.skip(3); return true;  // execution: secType, exchange, symbol
    case 6: r.skip(4); return true;  // volume: isMore, volume, conId, exchange
    case 7: r.skip(4); return true;  // percent change: isMore, changePercent, conId, exchange
    default: return false;
  }
}

// The contract as openOrder and execDetails lay it out, from conId to tradingClass.
void read_contract(FieldReader& r, Contract& c) {
  // The eleven fields are read in wire order; both open_order and execution rely on this shared
  // layout.
  c.con_id = r.integer();
  c.symbol = r.text();
  c.sec_type = r.text();
  c.last_trade_date_or_contract_month = r.text();
  c.strike = r.real();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.local_symbol = r.text();
  c.trading_class = r.text();
}

std::expected<Incoming, std::string> open_order(FieldReader& r, int version) {
  OpenOrder m;
  Order& o = m.order;
  Contract& c = m.contract;
  o.order_id = r.integer();
  read_contract(r, c);
  o.action = r.text();
  o.total_quantity = r.decimal();
  o.order_type = r.text();
  // real_max yields an optional value, as scale_increment below shows, so these prices may be
  // absent.
  o.lmt_price = r.real_max();
  o.aux_price = r.real_max();
  o.tif = r.text();
  o.oca_group = r.text();
  o.account = r.text();
  o.open_close = r.text();
  o.origin = r.integer();
  o.order_ref = r.text();
  o.client_id = r.integer();
  o.perm_id = r.long_integer();
  o.outside_rth = r.boolean();
  // Fields are positional, so each skipped field must still be consumed: one skip too few shifts
  // every field after it.
  r.skip();                                            // hidden
  r.skip();                                            // discretionaryAmt
  r.skip();                                            // goodAfterTime
  r.skip();                                            // sharesAllocation (deprecated)
  r.skip(3);                                           // faGroup, faMethod, faPercentage
  // faProfile is sent only to versions below kVersionFaProfileDesupport.
  if (version < kVersionFaProfileDesupport) r.skip();  // faProfile
  r.skip();                                            // modelCode
  o.good_till_date = r.text();
  r.skip();   // rule80A
  r.skip();   // percentOffset
  r.skip();   // settlingFirm
  r.skip(3);  // shortSaleSlot, designatedLocation, exemptCode
  r.skip();   // auctionStrategy
  r.skip(5);  // startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper
  r.skip();   // displaySize
  r.skip(3);  // blockOrder, sweepToFill, allOrNone
  r.skip();   // minQty
  r.skip();   // ocaType
  r.skip(3);  // eTradeOnly, firmQuoteOnly, nbboPriceCap (deprecated)
  o.parent_id = r.integer();
  r.skip();   // triggerMethod
  r.skip(2);  // volatility, volatilityType
  // TWS writes "None" here for an ordinary order; any non-empty text, that one included,
  // is followed by the delta-neutral fields.
  std::string delta_neutral_type = r.text();
  r.skip();  // deltaNeutralAuxPrice
  // "None" or any other non-empty type adds eight fields; an empty type adds none.
  if (!delta_neutral_type.empty()) r.skip(8);
  r.skip(2);  // continuousUpdate, referencePriceType
  r.skip(4);  // trailStopPrice, trailingPercent, basisPoints, basisPointsType
  r.skip();   // comboLegsDescrip
  auto combo_legs = read_count(r, 8, "combo leg count");
  if (!combo_legs) return std::unexpected("openOrder: " + combo_legs.error());
  // Each combo leg takes eight fields, so a count of 3 skips 24. The product cannot overflow,
  // because read_count bounded the count by the remaining fields divided by 8.
  r.skip(*combo_legs * 8);
  auto order_combo_legs = read_count(r, 1, "combo price count");
  if (!order_combo_legs) return std::unexpected("openOrder: " + order_combo_legs.error());
  r.skip(*order_combo_legs);
  auto smart_params = read_count(r, 2, "routing parameter count");
  if (!smart_params) return std::unexpected("openOrder: " + smart_params.error());
  r.skip(*smart_params * 2);
  r.skip(2);  // scaleInitLevelSize, scaleSubsLevelSize
  std::optional<double> scale_increment = r.real_max();
  // The seven scale fields follow only a positive increment; an absent or zero increment adds
  // none.
  if (scale_increment && *scale_increment > 0) r.skip(7);
  std::string hedge_type = r.text();
  if (!hedge_type.empty()) r.skip();  // hedgeParam
  r.skip(3);                          // optOutSmartRouting, clearingAccount, clearingIntent
  r.skip();                           // notHeld
  // A true flag is followed by the three fields of the delta-neutral contract.
  if (r.boolean()) r.skip(3);         // delta-neutral contract: conId, delta, price
  std::string algo = r.text();
  // The parameter count is present only when an algo name was sent.
  if (!algo.empty()) {
    auto params = read_count(r, 2, "algo parameter count");
    if (!params) return std::unexpected("openOrder: " + params.error());
    r.skip(*params * 2);
  }
  r.skip(2);  // solicited, whatIf
  m.state.status = r.text();
  r.skip(9);  // the what-if margin figures
  m.state.commission = r.real_max();
  r.skip(2);  // minCommission, maxCommission
  m.state.commission_currency = r.text();
  m.state.warning_text = r.text();
  r.skip(2);  // randomizeSize, randomizePrice
  // Both spellings of the pegged-to-benchmark type carry five extra fields.
  if (o.order_type == "PEG BENCH" || o.order_type == "PEGBENCH") r.skip(5);
  // Each condition takes at least its type and conjunction.
  auto conditions = read_count(r, 2, "condition count");
  if (!conditions) return std::unexpected("openOrder: " + conditions.error());
  // The two trailing condition flags are sent only after a non-empty condition list.
  if (*conditions > 0) {
    for (std::size_t i = 0; i < *conditions; ++i) {
      if (!skip_condition(r)) return std::unexpected("openOrder: unknown condition type");
    }
    r.skip(2);  // conditionsIgnoreRth, conditionsCancelOrder
  }
  r.skip();   // adjustedOrderType
  r.skip(6);  // triggerPrice, trailStopPrice, lmtPriceOffset, adjusted stop/limit/trailing
  r.skip();   // adjustableTrailingUnit
  r.skip(3);  // softDollarTier name, value, displayName
  r.skip();   // cashQty
  r.skip(4);  // dontUseAutoPriceForHedge, isOmsContainer, discretionaryUpToLimitPrice,
              // usePriceMgmtAlgo
  if (version >= kVersionDuration) r.skip();
  if (version >= kVersionPostToAts) r.skip();
  if (version >= kVersionAutoCancelParent) r.skip();
  if (version >= kVersionPegBestPegMidOffsets) r.skip(5);
  // A message that ran short or held a malformed field anywhere above is refused here as a whole,
  // not partly returned.
  if (!r.ok()) return std::unexpected("openOrder: too short or malformed");
  return m;
}

std::expected<Incoming, std::string> contract_data(FieldReader& r, int version) {
  in::ContractData m;
  ContractDetails& d = m.details;
  Contract& c = d.contract;
  // Versions before kVersionSizeRules send a message-version field first.
  if (version < kVersionSizeRules) r.skip();  // message version
  m.req_id = r.integer();
  c.symbol = r.text();
  c.sec_type = r.text();
  c.last_trade_date_or_contract_month = r.text();
  c.strike = r.real();
  c.right = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.local_symbol = r.text();
  d.market_name = r.text();
  c.trading_class = r.text();
  c.con_id = r.integer();
  d.min_tick = r.real();
  // mdSizeMultiplier is present only before kVersionSizeRules.
  if (version < kVersionSizeRules) r.skip();  // mdSizeMultiplier
  c.multiplier = r.text();
  d.order_types = r.text();
  d.valid_exchanges = r.text();
  d.price_magnifier = r.integer();
  d.under_con_id = r.integer();
  d.long_name = r.unicode_text();
  c.primary_exchange = r.text();
  d.contract_month = r.text();
  d.industry = r.text();
  d.category = r.text();
  d.subcategory = r.text();
  d.time_zone_id = r.text();
  d.trading_hours = r.text();
  d.liquid_hours = r.text();
  d.ev_rule = r.text();
  d.ev_multiplier = r.real();
  // Each security id is a tag and a value, hence two fields per item.
  auto ids = read_count(r, 2, "security id count");
  if (!ids) return std::unexpected("contractData: " + ids.error());
  // The loop also stops as soon as the reader fails, so a bad message does not spin through its
  // full count.
  for (std::size_t i = 0; i < *ids && r.ok(); ++i) {
    std::string tag = r.text();
    // The tag is read into a variable first because the order in which function arguments are
    // evaluated is unspecified; reading both inside the call could swap tag and value.
    d.sec_id_list.emplace_back(std::move(tag), r.text());
  }
  d.agg_group = r.integer();
  d.under_symbol = r.text();
  d.under_sec_type = r.text();
  d.market_rule_ids = r.text();
  d.real_expiration_date = r.text();
  d.stock_type = r.text();
  // sizeMinTick exists only between these two versions; from kVersionSizeRules the three size
  // fields below replace it.
  if (version >= kVersionFractionalSizeSupport && version < kVersionSizeRules)
    r.skip();  // sizeMinTick
  if (version >= kVersionSizeRules) {
    d.min_size = r.decimal();
    d.size_increment = r.decimal();
    d.suggested_size_increment = r.decimal();
  }
  if (!r.ok()) return std::unexpected("contractData: too short or malformed");
  return m;
}

std::expected<Incoming, std::string> symbol_samples(FieldReader& r, int version) {
  in::SymbolSamples m;
  m.req_id = r.integer();
  // Each description takes at least its five contract fields and its derivative count.
  auto count = read_count(r, 6, "count");
  if (!count) return std::unexpected("symbolSamples: " + count.error());
  for (std::size_t i = 0; i < *count && r.ok(); ++i) {
    ContractDescription d;
    d.contract.con_id = r.integer();
    d.contract.symbol = r.text();
    d.contract.sec_type = r.text();
    d.contract.primary_exchange = r.text();
    d.contract.currency = r.text();
    // Each derivative type is one field, so the count is bounded by the remaining fields.
    auto derivatives = read_count(r, 1, "derivative count");
    if (!derivatives) return std::unexpected("symbolSamples: " + derivatives.error());
    for (std::size_t j = 0; j < *derivatives && r.ok(); ++j)
      d.derivative_sec_types.push_back(r.text());
    // Description and issuer id follow each entry only from kVersionBondIssuerId on.
    if (version >= kVersionBondIssuerId) {
      d.contract.description = r.text();
      d.contract.issuer_id = r.text();
    }
    m.descriptions.push_back(std::move(d));
  }
  if (!r.ok()) return std::unexpected("symbolSamples: too short or malformed");
  return m;
}

std::expected<Incoming, std::string> execution(FieldReader& r, int version) {
  Execution m;
  m.req_id = r.integer();
  m.order_id = r.integer();
  Contract& c = m.contract;
  read_contract(r, c);
  m.exec_id = r.text();
  m.time = r.text();
  m.account = r.text();
  m.exchange = r.text();
  m.side = r.text();
  m.shares = r.decimal();
  m.price = r.real();
  m.perm_id = r.long_integer();
  m.client_id = r.integer();
  m.liquidation = r.integer();
  m.cum_qty = r.decimal();
  m.avg_price = r.real();
  m.order_ref = r.text();
  m.ev_rule = r.text();
  m.ev_multiplier = r.real_max();
  m.model_code = r.text();
  m.last_liquidity = r.integer();
  // Older versions leave pending_price_revision at its default.
  if (version >= kVersionPendingPriceRevision) m.pending_price_revision = r.boolean();
  if (!r.ok()) return std::unexpected("execDetails: too short or malformed");
  return m;
}

template <class T>
std::expected<Incoming, std::string> checked(const FieldReader& r, T message, const char* name) {
  // This check is the single point where a short or malformed fixed-layout message becomes an
  // error.
  if (!r.ok()) return std::unexpected(std::string(name) + ": too short or malformed");
  return Incoming(std::move(message));
}

}  // namespace

std::expected<Incoming, std::string> decode_message(const Fields& fields, int version) {
  if (fields.empty()) return std::unexpected("empty message");
  int id = 0;
  const std::string& first = fields[0];
  // The whole first field must be a number: for "12a", end stops before the 'a' and the message is
  // refused.
  auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), id);
  if (error != std::errc{} || end != first.data() + first.size()) {
    return std::unexpected("message id \"" + first + "\" is not a number");
  }
  // Reading starts at field 1, past the message id.
  FieldReader r(fields, 1);
  switch (id) {
    case kOrderStatus: {
      OrderStatus m;
      m.order_id = r.integer();
      m.status = r.text();
      m.filled = r.decimal();
      m.remaining = r.decimal();
      m.avg_fill_price = r.real();
      m.perm_id = r.long_integer();
      m.parent_id = r.integer();
      m.last_fill_price = r.real();
      m.client_id = r.integer();
      m.why_held = r.text();
      m.mkt_cap_price = r.real();
      return checked(r, std::move(m), "orderStatus");
    }
    case kErrorMessage: {
      TwsMessage m;
      // Unlike orderStatus, this message carries a version field, which is skipped.
      r.skip();  // message version
      m.id = r.integer();
      m.code = r.integer();
      m.text = r.unicode_text();
      // The advanced reject text is read only from kVersionAdvancedOrderReject on.
      if (version >= kVersionAdvancedOrderReject) m.advanced_order_reject_json = r.unicode_text();
      return checked(r, std::move(m), "error");
    }
    case kOpenOrder: return open_order(r, version);
    case kNextValidId: {
      r.skip();
      in::NextValidId m{r.integer()};
      return checked(r, m, "nextValidId");
    }
    case kContractData: return contract_data(r, version);
    case kExecutionData: return execution(r, version);
    case kManagedAccounts: {
      r.skip();
      in::ManagedAccounts m;
      std::string list = r.text();
      std::size_t start = 0;
      // Empty pieces are dropped, and running while start <= size takes the last piece too. For
      // "A,,B": start 0 gives "A"; start 2 finds a comma at once and adds nothing; start 3 gives
      // "B"; start 5 ends the loop.
      while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) m.accounts.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      return checked(r, std::move(m), "managedAccounts");
    }
    case kCurrentTime: {
      r.skip();
      in::CurrentTime m{r.long_integer()};
      return checked(r, m, "currentTime");
    }
    case kContractDataEnd: {
      r.skip();
      in::ContractDataEnd m{r.integer()};
      return checked(r, m, "contractDataEnd");
    }
    // These end markers carry nothing the client reads, so they are returned without reading any
    // field.
    case kOpenOrderEnd: return in::OpenOrderEnd{};
    case kExecutionDataEnd: {
      r.skip();
      in::ExecutionEnd m{r.integer()};
      return checked(r, m, "execDetailsEnd");
    }
    case kCommissionReport: {
      r.skip();
      CommissionReport m;
      m.exec_id = r.text();
      m.commission = r.real();
      m.currency = r.text();
      m.realized_pnl = r.real_max();
      m.yield = r.real_max();
      m.yield_redemption_date = r.integer();
      return checked(r, std::move(m), "commissionReport");
    }
    case kPositionData: {
      // The message's own version decides whether trading_class (from 2) and avg_cost (from 3)
      // follow.
      int message_version = r.integer();
      PositionRow m;
      m.account = r.text();
      Contract& c = m.contract;
      c.con_id = r.integer();
      c.symbol = r.text();
      c.sec_type = r.text();
      c.last_trade_date_or_contract_month = r.text();
      c.strike = r.real();
      c.right = r.text();
      c.multiplier = r.text();
      c.exchange = r.text();
      c.currency = r.text();
      c.local_symbol = r.text();
      if (message_version >= 2) c.trading_class = r.text();
      m.position = r.decimal();
      if (message_version >= 3) m.avg_cost = r.real();
      return checked(r, std::move(m), "position");
    }
    case kPositionEnd: return in::PositionEnd{};
    case kAccountSummary: {
      r.skip();
      AccountSummaryRow m;
      m.req_id = r.integer();
      m.account = r.text();
      m.tag = r.text();
      m.value = r.text();
      m.currency = r.text();
      return checked(r, std::move(m), "accountSummary");
    }
    case kAccountSummaryEnd: {
      r.skip();
      in::AccountSummaryEnd m{r.integer()};
      return checked(r, m, "accountSummaryEnd");
    }
    case kSymbolSamples: return symbol_samples(r, version);
    case kPnl: {
      PnlUpdate m;
      m.req_id = r.integer();
      m.daily_pnl = r.real_max();
      // Unrealized and realized PnL are read only from their versions on; below them they keep
      // their defaults.
      if (version >= kVersionUnrealizedPnl) m.unrealized_pnl = r.real_max();
      if (version >= kVersionRealizedPnl) m.realized_pnl = r.real_max();
      return checked(r, m, "pnl");
    }
    // An unknown id is a value, not an error, so drain dispatches it instead of skipping it.
    default: return in::Unknown{id};
  }
}

}  // namespace orvantix::ibkr::tws
