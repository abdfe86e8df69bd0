// The two text forms of ShortLocateStatus, and which order statuses are final.
#include "core/records.hpp"

#include <algorithm>
#include <array>

namespace orvantix::core {

const char* json_text(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending: return "PENDING";
    case ShortLocateStatus::Quoted: return "QUOTED";
    case ShortLocateStatus::Accepted: return "ACCEPTED";
    case ShortLocateStatus::Declined: return "DECLINED";
    case ShortLocateStatus::Expired: return "EXPIRED";
    case ShortLocateStatus::Failed: return "FAILED";
  }
  // Reached only for a value outside the six enumerators, which is then written as pending.
  return "PENDING";
}

// Mirrors json_text case for case, in title case, with the same pending fallback for a value
// outside the enumerators.
const char* debug_name(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
  }
  return "Pending";
}

bool is_final_status(std::string_view status) {
  // Matching is exact and byte for byte, so "filled", "Cancelled" or a status with surrounding
  // spaces is not final, and neither is an empty status.
  static constexpr std::array<std::string_view, 6> kFinal = {"FILLED",   "COMPLETED", "CANCELLED",
                                                             "CANCELED", "REJECTED",  "EXPIRED"};
  return std::find(kFinal.begin(), kFinal.end(), status) != kFinal.end();
}

}  // namespace orvantix::core
