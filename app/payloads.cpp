// The records some commands answer with or read: the state, the configuration dialog, a symbol.
#include "app/payloads.hpp"

namespace orvantix::app {
namespace {

using core::defaulted_field;
using core::optional_field;
using core::required_field;
namespace kind = core::kind;

// Each entry ties one JSON key to a member and says how absence is handled: a required key that is
// missing fails the read, a defaulted one leaves the member at its initializer (so an absent
// "broker_type" stays "dxtrade"), and an optional one leaves it empty.
inline constexpr core::FieldReader<ConfigPayload> kConfigPayloadFields[] = {
    defaulted_field<kind::Text, &ConfigPayload::broker_type>("broker_type"),
    required_field<kind::Text, &ConfigPayload::base_url>("base_url"),
    required_field<kind::Text, &ConfigPayload::username>("username"),
    required_field<kind::Text, &ConfigPayload::password>("password"),
    defaulted_field<kind::Text, &ConfigPayload::gateway_address>("gateway_address"),
    optional_field<kind::I32, &ConfigPayload::client_id>("client_id"),
    required_field<kind::Text, &ConfigPayload::account_id>("account_id"),
    required_field<kind::Bool, &ConfigPayload::allow_live>("allow_live"),
    optional_field<kind::Text, &ConfigPayload::theme>("theme"),
};
inline constexpr core::RecordReader<ConfigPayload> kConfigPayloadReader{"struct ConfigPayload",
                                                                        kConfigPayloadFields};

}  // namespace

// The four leading keys are always written, absent values as null, so the page can rely on their
// presence.
void write_json(core::JsonWriter& out, const StatePayload& value) {
  out.begin_object()
      .member("connected", value.connected)
      .member("account", value.account)
      .member("seq", value.seq)
      .member("state", value.state);
  // Unlike the leading keys, this one is omitted entirely while the gateway's link is up, never
  // written as null.
  if (value.gateway_trouble) out.member("gatewayTrouble", *value.gateway_trouble);
  out.end_object();
}

// All nine keys are written in declaration order whether set or not; an unset "client_id" or
// "theme" appears as null.
void write_json(core::JsonWriter& out, const ConfigPayload& value) {
  out.begin_object()
      .member("broker_type", value.broker_type)
      .member("base_url", value.base_url)
      .member("username", value.username)
      .member("password", value.password)
      .member("gateway_address", value.gateway_address)
      .member("client_id", value.client_id)
      .member("account_id", value.account_id)
      .member("allow_live", value.allow_live)
      .member("theme", value.theme)
      .end_object();
}

// All reading rules come from the field table, so adding a key means adding a table entry.
core::ReadResult<ConfigPayload> read_config_payload(const core::JsonValue& value) {
  return core::read_record(value, kConfigPayloadReader);
}

void write_json(core::JsonWriter& out, const SymbolInfo& value) {
  out.begin_object().member("symbol", value.symbol).member("description", value.description);
  // Left out rather than null when unknown, unlike the StatePayload's optional keys.
  if (value.borrow_status) out.member("borrow_status", *value.borrow_status);
  out.end_object();
}

}  // namespace orvantix::app
