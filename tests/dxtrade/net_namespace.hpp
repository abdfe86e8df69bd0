// Network namespaces a test makes for itself, for links that loopback cannot imitate.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orvantix::dxtrade::testing {

// A network namespace of its own, with no name: made by unshare on the calling thread, which
// then returns to where it was. The namespace lives while this object holds its descriptor, or
// while a thread or a socket is in it, and goes by itself after that, even when the test
// program dies: nothing is left to clean up on this machine.
//
// Threads and child processes take the namespace of the thread that starts them; sockets stay
// in the one they were made in.
class NetNamespace {
 public:
  // Fails (with the system's reason) where the process may not make namespaces: not root.
  static std::expected<NetNamespace, std::string> create() {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return std::unexpected(reason("open /proc/thread-self/ns/net"));
    if (::unshare(CLONE_NEWNET) != 0) {
      auto failure = reason("unshare(CLONE_NEWNET)");
      ::close(home);
      return std::unexpected(failure);
    }
    const int made = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    auto failure = made < 0 ? reason("open the new namespace") : std::string();
    // Back home before anything else can go wrong on this thread.
    if (::setns(home, CLONE_NEWNET) != 0) std::abort();
    ::close(home);
    if (made < 0) return std::unexpected(failure);
    return NetNamespace(made);
  }

  NetNamespace(NetNamespace&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  NetNamespace& operator=(NetNamespace&&) = delete;
  ~NetNamespace() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A path that names this namespace for other programs (ip's "netns" argument).
  std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }

  // Puts the calling thread into this namespace until the guard goes.
  class Entered {
   public:
    explicit Entered(const NetNamespace& target)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
      if (home_ < 0 || ::setns(target.fd_, CLONE_NEWNET) != 0) std::abort();
    }
    ~Entered() {
      if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
      ::close(home_);
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    int home_;
  };

  Entered enter() const { return Entered(*this); }

  // Runs "ip" with `args` inside this namespace; the error holds its output.
  std::expected<void, std::string> ip(std::vector<std::string> args) const {
    auto entered = enter();
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(reason("pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    std::string command;
    for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
    if (spawned != 0) return std::unexpected(command + ": " + std::strerror(spawned));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::unexpected(command + ": " + output);
    return {};
  }

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}

  static std::string reason(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
  }

  int fd_;
};

}  // namespace orvantix::dxtrade::testing
