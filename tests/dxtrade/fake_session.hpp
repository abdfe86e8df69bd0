// Test helpers: a DxTradeBroker logged in, as far as its fields go, to a fake DXtrade server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dxtrade/broker.hpp"
#include "tests/fakes/dxtrade_server.hpp"

namespace orvantix::dxtrade::testing_support {

// Agent settings that trust the fake's test CA when it serves HTTPS.
inline HttpAgentSettings agent_settings_for(const fakes::DxTradeServer& server) {
  HttpAgentSettings settings;
  if (server.tls()) settings.trusted_ca_pem = server.tls()->ca_pem;
  return settings;
}

// The fields a connect would have gathered.
struct SessionSetup {
  std::string csrf_token = "csrf-7f3a";
  std::string tracking_id = "trk-42";
  std::optional<std::string> order_route;
  CookieMap cookies{{"JSESSIONID", "node01abc"}, {"DXSESSION", "s-99"}};
  std::optional<std::string> active_account = "ACC-1";
  DxTradeClocks clocks;  // the calls' limits, as the open hands them to the agent
};

// A broker whose calls go to `base_url` with an agent of `settings`.
inline std::shared_ptr<DxTradeBroker> broker_at(std::string base_url, HttpAgentSettings settings,
                                                SessionSetup setup = {}) {
  settings.request_timeout = setup.clocks.request_limit;
  settings.connect_timeout = setup.clocks.connect_timeout;
  return std::make_shared<DxTradeBroker>(DxTradeSessionParts{
      .base_url = std::move(base_url),
      .csrf_token = std::move(setup.csrf_token),
      .tracking_id = std::move(setup.tracking_id),
      .order_route = std::move(setup.order_route),
      .agent = std::make_unique<HttpAgent>(std::move(settings)),
      .cookies = std::move(setup.cookies),
      .active_account = std::move(setup.active_account),
      .clocks = setup.clocks,
  });
}

inline std::shared_ptr<DxTradeBroker> broker_on(const fakes::DxTradeServer& server,
                                                SessionSetup setup = {}) {
  return broker_at(server.base_url(), agent_settings_for(server), std::move(setup));
}

// A TLS fake server with a fresh test CA and a certificate for 127.0.0.1 and localhost.
inline fakes::ServerOptions tls_options(fakes::CertificateNames names = {}) {
  return {.tls = fakes::make_test_tls(names)};
}

// Tests that run once over plain HTTP and once over HTTPS take this as their parameter.
enum class Transport { Plain, Tls };

inline fakes::ServerOptions options_for(Transport transport) {
  return transport == Transport::Tls ? tls_options() : fakes::ServerOptions{};
}

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Tls ? "Https" : "Http";
}

}  // namespace orvantix::dxtrade::testing_support
