// The server versions this client speaks and the ones at which message layouts change.
#pragma once

namespace orvantix::ibkr::tws {

// The range the client offers in its handshake. It stays below 201, where TWS switches to
// binary message ids and protobuf bodies.
inline constexpr int kMinServerVersion = 157;
inline constexpr int kMaxServerVersion = 178;

// Layout changes. The first two lie below our range; the profit-and-loss decoder still
// honours them so an update is read the same way whatever version it came with.
inline constexpr int kVersionUnrealizedPnl = 129;
inline constexpr int kVersionRealizedPnl = 135;
inline constexpr int kVersionDuration = 158;
inline constexpr int kVersionPostToAts = 160;
inline constexpr int kVersionAutoCancelParent = 162;
inline constexpr int kVersionFractionalSizeSupport = 163;
inline constexpr int kVersionSizeRules = 164;
inline constexpr int kVersionAdvancedOrderReject = 166;
inline constexpr int kVersionManualOrderTime = 169;
inline constexpr int kVersionPegBestPegMidOffsets = 170;
inline constexpr int kVersionBondIssuerId = 176;
inline constexpr int kVersionFaProfileDesupport = 177;
inline constexpr int kVersionPendingPriceRevision = 178;

}  // namespace orvantix::ibkr::tws
