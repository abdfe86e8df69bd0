// The fixed description of the program that the window shell runs: identity, the one window,
// the security policy and the page assets.
#pragma once

#include <string>
#include <string_view>

#include "gui/page_assets.hpp"

namespace orvantix::gui {

struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = "orvantix";  // replaced by setup
  int width = 1000;
  int height = 620;
  int min_width = 900;
  int min_height = 500;
  bool resizable = true;
};

struct AppContext {
  std::string_view product_name = "orvantix";
  std::string_view program_name = "orvantix-gui";
  std::string_view identifier = "com.calderwyn.orvantix";
  std::string_view shell_version = "0.9.0";
  WindowSettings window;
  // The page's policy, extended with the hashes of the document's inline scripts; sent with
  // every asset.
  std::string content_security_policy;
  const PageBundle* page = nullptr;
  // The window icon (256 px), in the shell's own resources.
  std::string_view icon_resource = "/orvantix/shell/icon-256.png";
};

// The policy every asset is served under.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

// The base policy with a script rule that keeps 'self' and adds the given hash sources.
std::string content_security_policy(std::string_view script_hashes);

AppContext app_context();

}  // namespace orvantix::gui
