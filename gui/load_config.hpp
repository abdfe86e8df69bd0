// Loading "config.toml" at start-up, with the move of hand-written credentials into the store.
#pragma once

#include <optional>

#include "core/config.hpp"
#include "core/credentials.hpp"

namespace orvantix::gui {

struct LoadedConfig {
  // None when APPDATA, the file or its text is missing or does not read as a configuration,
  // and when the path names no regular file or one larger than core::kMaxConfigFileBytes.
  // Never carries a user name or password, whatever the file held.
  std::optional<core::Config> config;
  // True when "config.toml" still holds a non-empty password after the load: the store
  // refused the credentials, the rewrite failed, or the password had no user name beside it.
  bool password_left_in_file = false;
};

// Reads the file. When it holds both a user name and a password, neither empty, they go to
// `store` and, once stored, the file is written back without them. Prints nothing.
LoadedConfig load_config(core::CredentialStore& store);
LoadedConfig load_config();

// The one line that says a password is still in the file, never with the value.
void warn_password_left_in_file();

}  // namespace orvantix::gui
