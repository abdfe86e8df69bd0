// Session buses of a test's own for the credential store's failures: one on which no Secret
// Service runs (nor can be started), and a Secret Service on it that stops answering.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/scratch_environment.hpp"

extern char** environ;

namespace orvantix::core::test_bus {

namespace detail {

// Starts `argv` with our environment, the "NAME=value" entries of `environment` in place of
// ours of those names, its standard output into `out_fd` and its standard error into
// `err_fd` where they are not -1, its standard input from /dev/null. It gets SIGKILL should
// this process die first.
inline pid_t start(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, int out_fd, int err_fd = -1) {
  // Everything the child needs is made before the fork: after it, only exec.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view ours(*entry);
    bool replaced = false;
    for (const auto& given : environment) {
      replaced =
          replaced || ours.substr(0, ours.find('=') + 1) == given.substr(0, given.find('=') + 1);
    }
    if (!replaced) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, STDIN_FILENO);
  if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

inline void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace detail

// A dbus-daemon of the test's own whose configuration names no service folders, so that no
// Secret Service runs on it and none can be started on demand (the machine's own session
// configuration would start gnome-keyring for the first caller). It listens in a folder of its
// own, or at `socket` when given (where a session's bus socket sits: $XDG_RUNTIME_DIR/bus).
class PrivateBus {
 public:
  explicit PrivateBus(const std::optional<std::filesystem::path>& socket = std::nullopt) {
    const std::string listen =
        socket ? "unix:path=" + socket->string() : "unix:dir=" + folder_.path().string();
    const auto config = folder_.path() / "session.conf";
    test_config::write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>" +
            listen +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      ADD_FAILURE() << "no pipe for dbus-daemon";
      return;
    }
    pid_ = detail::start(
        {"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()}, {},
        pipe_fds[1]);
    ::close(pipe_fds[1]);
    // The daemon prints its address once it listens.
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(pipe_fds[0]);
    if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
  }
  ~PrivateBus() {
    detail::end(keyring_);
    detail::end(pid_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts gnome-keyring's Secret Service on this bus, waits (bounded) until it owns the
  // Secret Service's name, and stops it there with SIGSTOP: a store that never answers. An
  // empty answer when it did; else what went wrong, with what the daemon printed.
  std::string start_stopped_secret_service() {
    const auto home = folder_.path() / "home";
    const auto log = folder_.path() / "keyring.log";
    std::filesystem::create_directories(home);
    for (int start = 0; start < 3; ++start) {
      detail::end(keyring_);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      keyring_ = detail::start({"gnome-keyring-daemon", "--foreground", "--components=secrets"},
                               {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home.string(),
                                "XDG_RUNTIME_DIR=" + home.string()},
                               -1, err);
      ::close(err);
      for (int attempt = 0; attempt < 600 && !secret_service_owned(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Stopped while it still owns the name: a daemon that went away meanwhile is started
      // again.
      ::kill(keyring_, SIGSTOP);
      if (::waitpid(keyring_, nullptr, WNOHANG) == keyring_) {
        keyring_ = -1;  // it ended by itself
      } else if (secret_service_owned()) {
        return {};
      }
    }
    return "gnome-keyring-daemon never kept the Secret Service's name: " +
           test_config::read_file(log);
  }

 private:
  bool secret_service_owned() const {
    const std::string ask =
        "DBUS_SESSION_BUS_ADDRESS='" + address_ +
        "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
        "| grep -q 'boolean true'";
    return std::system(ask.c_str()) == 0;
  }

  test_config::ScratchFolder folder_;
  pid_t pid_ = -1;
  pid_t keyring_ = -1;
  std::string address_;
};

// Runs this program again for `role` with DBUS_SESSION_BUS_ADDRESS at `address` (none: unset)
// and XDG_RUNTIME_DIR at the empty `runtime` folder, where GLib looks for a bus socket next:
// a process whose first session bus is the one named, as GLib keeps that bus, and libsecret
// its Secret Service, for the life of the process. Answers the lines the child printed.
//
// GLib's threads (its D-Bus worker, its pool) hand work over through GLib's own locks, which
// wait on futexes directly where ThreadSanitizer cannot see them, so under it a child that
// reaches a bus reports races inside GLib that are none: the child's suppressions name GLib's
// libraries alone, and any race with none of their frames still fails it.
inline std::vector<std::string> child_lines(std::string_view role,
                                            const std::optional<std::string>& address,
                                            const std::filesystem::path& runtime) {
  test_config::ScratchFolder suppressions;
  const auto glib = suppressions.path() / "glib.tsan.supp";
  test_config::write_file(glib,
                          "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n");
  const char* tsan = std::getenv("TSAN_OPTIONS");
  test_config::ScopedEnvironment environment;
  environment.set("TSAN_OPTIONS",
                  std::string(tsan != nullptr ? tsan : "") + ":suppressions=" + glib.string());
  environment.set("DBUS_SESSION_BUS_ADDRESS", address);
  environment.set("XDG_RUNTIME_DIR", runtime.string());
  auto child = test_child::run(role, std::nullopt);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  return test_child::lines_of(child.out);
}

}  // namespace orvantix::core::test_bus
