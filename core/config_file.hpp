// Reading and writing "config.toml": the TOML reader with its defaults and the exact layout.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker_error.hpp"
#include "core/config.hpp"

namespace orvantix::core {

// Reads the whole text of a settings file. Keys nobody names are ignored at every level;
// absent keys take their defaults (no "hotkeys" key gives default_hotkeys(), an empty array
// gives none). Each record may be a table (section, dotted keys, inline table) or an array
// of its values in declaration order, trailing defaults left out. Fails on a syntax error,
// a repeated key, an absent "broker" or "base_url" or binding "key"/"action", and a value of
// the wrong kind; the error text names the record that was expected. Integers are accepted
// where floats are.
std::expected<Config, std::string> parse_config(std::string_view text);

// The file's text: root values ("hotkeys = []" when there are none, then "theme"), then the
// sections [broker], [account], [tui] and one [[hotkeys]] per binding, an empty line before
// every section header but a first line, a line break at the end. Absent optional values
// are left out; the user name and the password are never written. Floats always carry a
// decimal point. Fails with the writer's detail when a value cannot be written as TOML
// (text that is not UTF-8, an integer past TOML's range).
std::expected<std::string, std::string> config_to_toml(const Config& config);

// The most a settings file may hold: far above any real one, it bounds what a mistaken or
// hostile file can make the program read.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The bytes of the settings file at `path` (links followed); none when nothing is there.
// Only a regular file of at most kMaxConfigFileBytes is read, and nothing it finds makes it
// wait: a FIFO, a device, a folder or a larger file fails with the reason ("not a regular
// file", "larger than 16777216 bytes"), as does a file that cannot be read.
std::expected<std::optional<std::string>, std::string> read_config_file(
    const std::filesystem::path& path);

// Writes the whole configuration to `path`, or to config_path() when `path` is absent or
// empty. Creates the folder when needed. The file is replaced atomically and readable by its
// owner only; a file there that does not read as a configuration is first kept beside it as
// "<name>.bak". Anything there that read_config_file refuses (a FIFO, a device, a folder, a
// file too large to keep) is left as it is and the save fails. Fails with BrokerError::Config
// "Failed to create config directory {}: {}", "Failed to serialize config: {}" or "Failed to write
// {}: {}"; on failure an existing file is untouched.
BrokerResult<void> save_config_file(
    const Config& config, const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace orvantix::core
