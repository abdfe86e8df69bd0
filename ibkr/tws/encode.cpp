// The field layouts of the requests our client sends.
#include "ibkr/tws/encode.hpp"

#include "ibkr/tws/versions.hpp"

namespace orvantix::ibkr::tws {

namespace {

// A request of one id and its message version only ("61|1|").
Fields versioned(int message_id, int version) {
  FieldWriter w;
  w.integer(message_id).integer(version);
  return std::move(w).fields();
}

}  // namespace

// The fields are the message id, version 2, the client id and one empty text, so client 7 goes out
// as "71", "2", "7", "".
Fields encode_start_api(int client_id) {
  FieldWriter w;
  w.integer(out::kStartApi).integer(2).integer(client_id).text("");  // no optional capabilities
  return std::move(w).fields();
}

// Two fields, "17" and "1", built by the shared id-and-version helper.
Fields encode_req_managed_accounts() { return versioned(out::kReqManagedAccts, 1); }

// The fields are id 8, message version 1, then a count of 1.
Fields encode_req_ids() {
  FieldWriter w;
  w.integer(out::kReqIds).integer(1).integer(1);  // the count is ignored by TWS
  return std::move(w).fields();
}

// The next four requests carry no parameters, so each is just its id and message version 1 (for
// example "61", "1" for positions).
Fields encode_req_current_time() { return versioned(out::kReqCurrentTime, 1); }
Fields encode_req_positions() { return versioned(out::kReqPositions, 1); }
Fields encode_cancel_positions() { return versioned(out::kCancelPositions, 1); }
Fields encode_req_all_open_orders() { return versioned(out::kReqAllOpenOrders, 1); }

// The fields are id 7, message version 3 and the request id, then the filter. Req id 5 gives ten
// fields: "7", "3", "5", "0" and six empty texts.
Fields encode_req_executions(int req_id) {
  FieldWriter w;
  // version 3, reqId, then the filter: client id 0 and six empty texts select everything.
  w.integer(out::kReqExecutions).integer(3).integer(req_id).integer(0);
  for (int i = 0; i < 6; ++i) w.text("");
  return std::move(w).fields();
}

// Group and tags are passed through exactly as given, after message version 1 and the request id.
Fields encode_req_account_summary(int req_id, std::string_view group, std::string_view tags) {
  FieldWriter w;
  w.integer(out::kReqAccountSummary).integer(1).integer(req_id).text(group).text(tags);
  return std::move(w).fields();
}

Fields encode_cancel_account_summary(int req_id) {
  FieldWriter w;
  w.integer(out::kCancelAccountSummary).integer(1).integer(req_id);
  return std::move(w).fields();
}

// Unlike the versioned requests above, no message version follows the id, so the request id is the
// second field.
Fields encode_req_pnl(int req_id, std::string_view account, std::string_view model_code) {
  FieldWriter w;
  w.integer(out::kReqPnl).integer(req_id).text(account).text(model_code);
  return std::move(w).fields();
}

// Also unversioned: only the id and the request id.
Fields encode_cancel_pnl(int req_id) {
  FieldWriter w;
  w.integer(out::kCancelPnl).integer(req_id);
  return std::move(w).fields();
}

// Unversioned: the id, the request id, then the pattern as given.
Fields encode_req_matching_symbols(int req_id, std::string_view pattern) {
  FieldWriter w;
  w.integer(out::kReqMatchingSymbols).integer(req_id).text(pattern);
  return std::move(w).fields();
}

// Message version 8. The contract fields follow in a fixed order, and TWS reads them by position,
// so none may be reordered or skipped.
Fields encode_req_contract_details(int req_id, const Contract& c, int server_version) {
  FieldWriter w;
  w.integer(out::kReqContractDetails).integer(8).integer(req_id);
  w.integer(c.con_id).text(c.symbol).text(c.sec_type).text(c.last_trade_date_or_contract_month);
  w.real(c.strike).text(c.right).text(c.multiplier).text(c.exchange).text(c.primary_exchange);
  w.text(c.currency).text(c.local_symbol).text(c.trading_class).boolean(c.include_expired);
  w.text(c.sec_id_type).text(c.sec_id);
  // The issuer id is written only at or above kVersionBondIssuerId, so the field count matches
  // what the negotiated version reads.
  if (server_version >= kVersionBondIssuerId) w.text(c.issuer_id);
  return std::move(w).fields();
}

Fields encode_place_order(int order_id, const Contract& c, const Order& o, int server_version) {
  // Empty optionals for the *_max writers, used for every numeric field this encoder never sets.
  const std::optional<double> unset;
  const std::optional<int> unset_int;
  FieldWriter w;
  // No message version since server 145: the order id follows the message id.
  w.integer(out::kPlaceOrder).integer(order_id);
  // This is the same contract block as in contract details, but without the include-expired flag
  // or the issuer id.
  w.integer(c.con_id).text(c.symbol).text(c.sec_type).text(c.last_trade_date_or_contract_month);
  w.real(c.strike).text(c.right).text(c.multiplier).text(c.exchange).text(c.primary_exchange);
  w.text(c.currency).text(c.local_symbol).text(c.trading_class).text(c.sec_id_type).text(c.sec_id);

  w.text(o.action).text(o.total_quantity).text(o.order_type);
  // Limit and aux prices go through real_max, so an order without them writes the same
  // empty-optional form as the unset fields below.
  w.real_max(o.lmt_price).real_max(o.aux_price);
  // Origin and parent id are written as integers; transmit is written as a boolean.
  w.text(o.tif).text(o.oca_group).text(o.account).text(o.open_close).integer(o.origin);
  w.text(o.order_ref).boolean(o.transmit).integer(o.parent_id);
  // These fixed values hold the flags and sizes this system never sets. Only outside_rth comes
  // from the order.
  w.boolean(false)     // blockOrder
      .boolean(false)  // sweepToFill
      .integer(0)      // displaySize
      .integer(0)      // triggerMethod
      .boolean(o.outside_rth)
      .boolean(false);  // hidden
  // The discretionary amount goes out as the text "0", not as an empty field; good_till_date is
  // the only value here taken from the order.
  w.text("")            // sharesAllocation (deprecated)
      .text("0")        // discretionaryAmt
      .text("")         // goodAfterTime
      .text(o.good_till_date)
      .text("")                                                 // faGroup
      .text("")                                                 // faMethod
      .text("");                                                // faPercentage
  // This field works the other way from the later ones: it is written only below
  // kVersionFaProfileDesupport, and servers at or above it do not read it.
  if (server_version < kVersionFaProfileDesupport) w.text("");  // faProfile
  // Every field here is positional and sent whether or not it is used. Inserting, dropping or
  // reordering one shifts every field after it.
  w.text("")                                                    // modelCode
      .integer(0)                                               // shortSaleSlot
      .text("")                                                 // designatedLocation
      .integer(-1)                                              // exemptCode
      .integer(0)                                               // ocaType
      .text("")                                                 // rule80A
      .text("")                                                 // settlingFirm
      .boolean(false)                                           // allOrNone
      .integer_max(unset_int)                                   // minQty
      .real_max(unset)                                          // percentOffset
      .boolean(false)                                           // eTradeOnly (deprecated)
      .boolean(false)                                           // firmQuoteOnly (deprecated)
      .real_max(unset)                                          // nbboPriceCap (deprecated)
      .integer(0)                                               // auctionStrategy
      .real_max(unset)                                          // startingPrice
      .real_max(unset)                                          // stockRefPrice
      .real_max(unset)                                          // delta
      .real_max(unset)                                          // stockRangeLower
      .real_max(unset)                                          // stockRangeUpper
      .boolean(false)                                           // overridePercentageConstraints
      .real_max(unset)                                          // volatility
      .integer_max(unset_int)                                   // volatilityType
      .text("")                // deltaNeutralOrderType: empty, so no delta-neutral block
      .real_max(unset)         // deltaNeutralAuxPrice
      .boolean(false)          // continuousUpdate
      .integer_max(unset_int)  // referencePriceType
      .real_max(unset)         // trailStopPrice
      .real_max(unset)         // trailingPercent
      .integer_max(unset_int)  // scaleInitLevelSize
      .integer_max(unset_int)  // scaleSubsLevelSize
      .real_max(unset)         // scalePriceIncrement: unset, so no scale block
      .text("")                // scaleTable
      .text("")                // activeStartTime
      .text("")                // activeStopTime
      .text("")                // hedgeType: empty, so no hedge parameter
      .boolean(false)          // optOutSmartRouting
      .text("")                // clearingAccount
      .text("")                // clearingIntent
      .boolean(false)          // notHeld
      .boolean(false)          // no delta-neutral contract
      .text("")                // algoStrategy: empty, so no algo parameters
      .text("")                // algoId
      .boolean(false)          // whatIf
      .text("")                // orderMiscOptions
      .boolean(false)          // solicited
      .boolean(false)          // randomizeSize
      .boolean(false)          // randomizePrice
      .integer(0)              // no conditions
      .text("")                // adjustedOrderType
      .real_max(unset)         // triggerPrice
      .real_max(unset)         // lmtPriceOffset
      .real_max(unset)         // adjustedStopPrice
      .real_max(unset)         // adjustedStopLimitPrice
      .real_max(unset)         // adjustedTrailingAmount
      .integer(0)              // adjustableTrailingUnit
      .text("")                // extOperator
      .text("")                // softDollarTier name
      .text("")                // softDollarTier value
      .real_max(unset)         // cashQty
      .text("")                // mifid2DecisionMaker
      .text("")                // mifid2DecisionAlgo
      .text("")                // mifid2ExecutionTrader
      .text("")                // mifid2ExecutionAlgo
      .boolean(false)          // dontUseAutoPriceForHedge
      .boolean(false)          // isOmsContainer
      .boolean(false)          // discretionaryUpToLimitPrice
      .text("");               // usePriceMgmtAlgo: unset
  // The version-gated tail fields follow in this order, and each adds exactly one field only when
  // the negotiated version reaches its constant.
  if (server_version >= kVersionDuration) w.integer_max(unset_int);
  if (server_version >= kVersionPostToAts) w.integer_max(unset_int);
  if (server_version >= kVersionAutoCancelParent) w.boolean(false);
  if (server_version >= kVersionAdvancedOrderReject) w.text("");  // advancedErrorOverride
  if (server_version >= kVersionManualOrderTime) w.text("");      // manualOrderTime
  // For a server just below kVersionManualOrderTime, every gated field up to that point is sent,
  // and the last one is left out.
  return std::move(w).fields();
}

// Message version 1 and the order id. At or above kVersionManualOrderTime the cancel time follows,
// possibly empty; below that it is dropped even if given.
Fields encode_cancel_order(int order_id, std::string_view manual_cancel_time, int server_version) {
  FieldWriter w;
  w.integer(out::kCancelOrder).integer(1).integer(order_id);
  if (server_version >= kVersionManualOrderTime) w.text(manual_cancel_time);
  return std::move(w).fields();
}

}  // namespace orvantix::ibkr::tws
