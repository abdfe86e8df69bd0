// The settings file: the TOML reader (toml++) with the model's rules, our own emitter for the
// fixed layout, and the atomic replace of the file on disk.
#include "core/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/config_path.hpp"
#include "core/float_digits.hpp"
#include "core/utf8_text.hpp"

namespace orvantix::core {
namespace {

namespace fs = std::filesystem;

template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string_view kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

std::unexpected<std::string> wrong_kind(const toml::node& node, std::string_view expected,
                                        std::string_view where) {
  return fail(fmt::format("invalid type: {}, expected {} at {}", kind_of(node), expected, where));
}

// The values of one record, given either as a table (looked up by key) or as an array
// (taken by position in declaration order).
class RecordValues {
 public:
  // `required` is how many leading positions an array must hold (up to the last required key).
  static Read<RecordValues> of(const toml::node& node, std::string_view record,
                               std::span<const std::string_view> fields, std::size_t required) {
    if (const auto* table = node.as_table()) return RecordValues(record, fields, table, nullptr);
    if (const auto* array = node.as_array()) {
      if (array->size() < required || array->size() > fields.size()) {
        return fail(fmt::format("invalid length {}, expected {} with {} elements", array->size(),
                                record, fields.size()));
      }
      return RecordValues(record, fields, nullptr, array);
    }
    return fail(fmt::format("invalid type: {}, expected {}", kind_of(node), record));
  }

  // The value at the field's position, or null when it is absent.
  const toml::node* at(std::size_t index) const {
    if (table_ != nullptr) return table_->get(fields_[index]);
    return index < array_->size() ? array_->get(index) : nullptr;
  }

  std::string where(std::size_t index) const {
    return fmt::format("`{}` in {}", fields_[index], record_);
  }

  std::string missing(std::size_t index) const {
    return fmt::format("missing field `{}` in {}", fields_[index], record_);
  }

 private:
  RecordValues(std::string_view record, std::span<const std::string_view> fields,
               const toml::table* table, const toml::array* array)
      : record_(record), fields_(fields), table_(table), array_(array) {}

  std::string_view record_;
  std::span<const std::string_view> fields_;
  const toml::table* table_;
  const toml::array* array_;
};

// Reads the field at `index` into `into` when it is present; an error text when its value
// is of the wrong kind.
template <class T, class Reader>
std::optional<std::string> take(const RecordValues& values, std::size_t index, T& into,
                                Reader read) {
  const toml::node* node = values.at(index);
  if (node == nullptr) return std::nullopt;
  auto value = read(*node, values.where(index));
  if (!value) return std::move(value.error());
  into = std::move(*value);
  return std::nullopt;
}

template <class T, class Reader>
std::optional<std::string> take_required(const RecordValues& values, std::size_t index, T& into,
                                         Reader read) {
  if (values.at(index) == nullptr) return values.missing(index);
  return take(values, index, into, read);
}

Read<std::string> read_text(const toml::node& node, std::string_view where) {
  if (const auto* text = node.as_string()) return text->get();
  return wrong_kind(node, "a string", where);
}

Read<bool> read_flag(const toml::node& node, std::string_view where) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  return wrong_kind(node, "a boolean", where);
}

Read<std::int32_t> read_i32(const toml::node& node, std::string_view where) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return wrong_kind(node, "a 32-bit integer", where);
  std::int64_t value = integer->get();
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return fail(
        fmt::format("invalid value: integer `{}`, expected a 32-bit integer at {}", value, where));
  }
  return static_cast<std::int32_t>(value);
}

Read<std::uint64_t> read_u64(const toml::node& node, std::string_view where) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return wrong_kind(node, "a non-negative integer", where);
  std::int64_t value = integer->get();
  if (value < 0) {
    return fail(fmt::format("invalid value: integer `{}`, expected a non-negative integer at {}",
                            value, where));
  }
  return static_cast<std::uint64_t>(value);
}

// Integers are taken as the same floating-point value: "quantity = 1" means 1.0.
Read<double> read_float(const toml::node& node, std::string_view where) {
  if (const auto* number = node.as_floating_point()) return number->get();
  if (const auto* integer = node.as_integer()) return static_cast<double>(integer->get());
  return wrong_kind(node, "a float", where);
}

// "dxtrade" / "ibkr", or a table holding exactly one of those keys with an empty table.
Read<BrokerType> read_broker_type(const toml::node& node, std::string_view where) {
  std::string name;
  if (const auto* text = node.as_string()) {
    name = text->get();
  } else if (const auto* table = node.as_table()) {
    if (table->size() != 1) {
      return fail(fmt::format(
          "invalid value: a table with {} keys, expected one of `dxtrade`, `ibkr` at {}",
          table->size(), where));
    }
    for (auto&& [key, value] : *table) {
      const auto* inner = value.as_table();
      if (inner == nullptr || !inner->empty()) {
        return fail(fmt::format("invalid value: variant `{}` must hold an empty table at {}",
                                key.str(), where));
      }
      name = key.str();
    }
  } else {
    return wrong_kind(node, "one of `dxtrade`, `ibkr`", where);
  }
  if (name == "dxtrade") return BrokerType::Dxtrade;
  if (name == "ibkr") return BrokerType::Ibkr;
  return fail(
      fmt::format("unknown variant `{}`, expected one of `dxtrade`, `ibkr` at {}", name, where));
}

constexpr std::string_view kConfigFields[] = {"broker", "account", "tui", "hotkeys", "theme"};
constexpr std::string_view kBrokerFields[] = {"broker_type", "base_url", "gateway_address",
                                              "client_id",   "username", "password"};
constexpr std::string_view kAccountFields[] = {"id", "allow_live"};
constexpr std::string_view kTuiFields[] = {"refresh_ms", "debug_log"};
constexpr std::string_view kBindingFields[] = {"key", "action", "quantity", "price_offset"};

Read<BrokerConfig> read_broker(const toml::node& node, std::string_view) {
  auto values = RecordValues::of(node, "struct BrokerConfig", kBrokerFields, 2);
  if (!values) return fail(values.error());
  BrokerConfig broker;
  if (auto e = take(*values, 0, broker.broker_type, read_broker_type)) return fail(*e);
  if (auto e = take_required(*values, 1, broker.base_url, read_text)) return fail(*e);
  if (auto e = take(*values, 2, broker.gateway_address, read_text)) return fail(*e);
  if (auto e = take(*values, 3, broker.client_id, read_i32)) return fail(*e);
  if (auto e = take(*values, 4, broker.username, read_text)) return fail(*e);
  if (auto e = take(*values, 5, broker.password, read_text)) return fail(*e);
  return broker;
}

Read<AccountConfig> read_account(const toml::node& node, std::string_view) {
  auto values = RecordValues::of(node, "struct AccountConfig", kAccountFields, 0);
  if (!values) return fail(values.error());
  AccountConfig account;
  if (auto e = take(*values, 0, account.id, read_text)) return fail(*e);
  if (auto e = take(*values, 1, account.allow_live, read_flag)) return fail(*e);
  return account;
}

Read<TuiConfig> read_tui(const toml::node& node, std::string_view) {
  auto values = RecordValues::of(node, "struct TuiConfig", kTuiFields, 0);
  if (!values) return fail(values.error());
  TuiConfig tui;
  if (auto e = take(*values, 0, tui.refresh_ms, read_u64)) return fail(*e);
  if (auto e = take(*values, 1, tui.debug_log, read_text)) return fail(*e);
  return tui;
}

Read<HotkeyBinding> read_binding(const toml::node& node) {
  auto values = RecordValues::of(node, "struct HotkeyBinding", kBindingFields, 2);
  if (!values) return fail(values.error());
  HotkeyBinding binding;
  if (auto e = take_required(*values, 0, binding.key, read_text)) return fail(*e);
  if (auto e = take_required(*values, 1, binding.action, read_text)) return fail(*e);
  if (auto e = take(*values, 2, binding.quantity, read_float)) return fail(*e);
  if (auto e = take(*values, 3, binding.price_offset, read_float)) return fail(*e);
  return binding;
}

Read<std::vector<HotkeyBinding>> read_bindings(const toml::node& node, std::string_view where) {
  const auto* array = node.as_array();
  if (array == nullptr) return wrong_kind(node, "a sequence of struct HotkeyBinding", where);
  std::vector<HotkeyBinding> bindings;
  bindings.reserve(array->size());
  for (const toml::node& element : *array) {
    auto binding = read_binding(element);
    if (!binding) return fail(binding.error());
    bindings.push_back(std::move(*binding));
  }
  return bindings;
}

Read<Config> read_config(const toml::table& root) {
  auto values = RecordValues::of(root, "struct Config", kConfigFields, 1);
  if (!values) return fail(values.error());
  Config config;
  config.hotkeys = default_hotkeys();
  if (auto e = take_required(*values, 0, config.broker, read_broker)) return fail(*e);
  if (auto e = take(*values, 1, config.account, read_account)) return fail(*e);
  if (auto e = take(*values, 2, config.tui, read_tui)) return fail(*e);
  if (auto e = take(*values, 3, config.hotkeys, read_bindings)) return fail(*e);
  if (auto e = take(*values, 4, config.theme, read_text)) return fail(*e);
  return config;
}

// Plain notation reads best, but TOML readers refuse very long numbers (toml++ stops at
// about 126 characters), so extreme magnitudes are written with an exponent instead.
constexpr std::size_t kPlainFloatLimit = 100;

std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  FloatDigits digits = *shortest_digits(value);
  std::string plain = plain_decimal(digits);
  if (plain.size() <= kPlainFloatLimit) return plain;
  // TOML takes 1e300 as a float too, but every float of the file carries a point.
  std::string text = exponent_decimal(digits);
  if (digits.digits.size() == 1) text.insert(1 + (digits.negative ? 1 : 0), ".0");
  return text;
}

// A TOML basic string: quotes, backslashes and control characters escaped, the rest as is.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Builds the file line by line; the first value that TOML cannot carry stops it.
class TomlEmitter {
 public:
  void section(std::string_view header, std::string name) {
    if (!out_.empty()) out_ += '\n';
    out_ += header;
    out_ += '\n';
    section_ = std::move(name);
  }

  void text(std::string_view key, std::string_view value) {
    if (!is_valid_utf8(value)) return refuse(key, "is not valid UTF-8 text");
    line(key, toml_string(value));
  }
  void integer(std::string_view key, std::int64_t value) { line(key, fmt::format("{}", value)); }
  void unsigned_integer(std::string_view key, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return refuse(key, fmt::format("{} is beyond the range of a TOML integer", value));
    }
    line(key, fmt::format("{}", value));
  }
  void flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  void number(std::string_view key, double value) { line(key, toml_float(value)); }
  void line(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += " = ";
    out_ += value;
    out_ += '\n';
  }

  Read<std::string> finish() && {
    if (error_) return fail(std::move(*error_));
    return std::move(out_);
  }

 private:
  void refuse(std::string_view key, std::string_view why) {
    if (error_) return;
    error_ = section_.empty() ? fmt::format("`{}` {}", key, why)
                              : fmt::format("`{}.{}` {}", section_, key, why);
  }

  std::string out_;
  std::string section_;
  std::optional<std::string> error_;
};

std::string system_text(int error) { return std::system_category().message(error); }

// Replaces `path` with `bytes` so that a reader sees either the old file or the whole new
// one, never a truncated file: a temporary file beside it, written, flushed, then renamed
// over it. Created readable and writable by the owner only, since the file may hold
// credentials typed into it by hand.
Read<void> replace_file(const fs::path& path, std::string_view bytes) {
  fs::path folder = path.parent_path();
  // Built by appending: GCC 12 at -O3 misreads `"." + string&&` as an overlapping copy.
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string temporary = (folder / name).string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(system_text(errno));
  auto give_up = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(system_text(error));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return give_up(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return give_up(errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return fail(system_text(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return fail(system_text(error));
  }
  return {};
}

// A hand-edited file with one typo would read as no configuration at all; before a save
// replaces it, its text is kept beside it so the edit is not lost. What cannot be kept so
// (anything but a regular file of a readable size) stops the save: it is not ours to remove.
Read<void> keep_unreadable_config(const fs::path& path) {
  auto existing = read_config_file(path);
  if (!existing)
    return fail(fmt::format("cannot read the present file to keep a copy: {}", existing.error()));
  if (!*existing || parse_config(**existing)) return {};
  fs::path backup = path;
  backup += ".bak";
  if (auto kept = replace_file(backup, **existing); !kept) {
    return fail(
        fmt::format("cannot keep the present file as {}: {}", backup.string(), kept.error()));
  }
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_config_file(const fs::path& path) {
  const auto too_large = [] {
    return fail(fmt::format("larger than {} bytes", kMaxConfigFileBytes));
  };
  // Looked at before it is opened: opening a FIFO waits for a writer, and opening a device
  // may do something of its own.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(system_text(errno));
  }
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxConfigFileBytes) return too_large();
  // Without waiting, and checked again, should something else have taken its place since.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(system_text(errno));
  }
  auto give_up = [fd](Read<std::optional<std::string>> failure) {
    ::close(fd);
    return failure;
  };
  if (::fstat(fd, &status) != 0) return give_up(fail(system_text(errno)));
  if (!S_ISREG(status.st_mode)) return give_up(fail("not a regular file"));
  std::string bytes;
  bytes.reserve(
      static_cast<std::size_t>(std::min<std::uintmax_t>(status.st_size, kMaxConfigFileBytes)));
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return give_up(fail(system_text(errno)));
    if (got == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxConfigFileBytes)
      return give_up(too_large());
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

std::expected<Config, std::string> parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return fail(fmt::format("TOML parse error at line {}, column {}: {}", error.source().begin.line,
                            error.source().begin.column, error.description()));
  } catch (const std::exception& error) {
    return fail(fmt::format("TOML parse error: {}", error.what()));
  }
  return read_config(root);
}

std::expected<std::string, std::string> config_to_toml(const Config& config) {
  TomlEmitter toml;
  // Root values must come before the first section, or they would belong to it.
  if (config.hotkeys.empty()) toml.line("hotkeys", "[]");
  if (config.theme) toml.text("theme", *config.theme);

  toml.section("[broker]", "broker");
  toml.text("broker_type", broker_type_name(config.broker.broker_type));
  toml.text("base_url", config.broker.base_url);
  if (config.broker.gateway_address) toml.text("gateway_address", *config.broker.gateway_address);
  if (config.broker.client_id) toml.integer("client_id", *config.broker.client_id);

  toml.section("[account]", "account");
  if (config.account.id) toml.text("id", *config.account.id);
  toml.flag("allow_live", config.account.allow_live);

  toml.section("[tui]", "tui");
  toml.unsigned_integer("refresh_ms", config.tui.refresh_ms);
  if (config.tui.debug_log) toml.text("debug_log", *config.tui.debug_log);

  for (std::size_t i = 0; i < config.hotkeys.size(); ++i) {
    const HotkeyBinding& binding = config.hotkeys[i];
    toml.section("[[hotkeys]]", fmt::format("hotkeys[{}]", i));
    toml.text("key", binding.key);
    toml.text("action", binding.action);
    if (binding.quantity) toml.number("quantity", *binding.quantity);
    if (binding.price_offset) toml.number("price_offset", *binding.price_offset);
  }
  return std::move(toml).finish();
}

BrokerResult<void> save_config_file(const Config& config, const std::optional<fs::path>& path) {
  fs::path target;
  if (path && !path->empty()) {
    target = *path;
  } else {
    auto found = config_path();
    if (!found) return std::unexpected(found.error());
    target = std::move(*found);
  }

  fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      return std::unexpected(BrokerError::config(fmt::format(
          "Failed to create config directory {}: {}", folder.string(), error.message())));
    }
  }

  auto text = config_to_toml(config);
  if (!text)
    return std::unexpected(
        BrokerError::config(fmt::format("Failed to serialize config: {}", text.error())));

  auto written = keep_unreadable_config(target);
  if (written) written = replace_file(target, *text);
  if (!written) {
    return std::unexpected(BrokerError::config(
        fmt::format("Failed to write {}: {}", target.string(), written.error())));
  }
  return {};
}

}  // namespace orvantix::core
