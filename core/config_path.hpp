// Where "config.toml" lives: the settings folder of this platform, then "orvantix".
#pragma once

#include <filesystem>

#include "core/broker_error.hpp"

namespace orvantix::core {

// The path of "config.toml" in the folder "orvantix" under the first of these that names a
// folder: APPDATA (as on Windows), XDG_CONFIG_HOME (absolute paths only, as XDG asks), then
// HOME followed by ".config". A variable counts only when it is set, not empty and valid
// UTF-8. Fails with BrokerError::Config "Cannot determine APPDATA directory" when none of
// them gives a folder. Creates and checks nothing on disk; the order journal lives beside it.
BrokerResult<std::filesystem::path> config_path();

}  // namespace orvantix::core
