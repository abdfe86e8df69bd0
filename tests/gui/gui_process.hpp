// Runs a program of the build as a child for the window tests: scratch HOME and APPDATA,
// its standard output read line by line, every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvantix::gui::test {

using Clock = std::chrono::steady_clock;

// A fresh folder under the temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvantix-gui-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Child {
 public:
  // Starts `program` with `arguments`; `environment` entries replace or add variables.
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    err_path_ = std::filesystem::temp_directory_path() /
                ("orvantix-gui-err-" + std::to_string(::getpid()) + "-" +
                 std::to_string(Clock::now().time_since_epoch().count()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      std::string text(*entry);
      auto at = text.find('=');
      if (at != std::string::npos) merged[text.substr(0, at)] = text.substr(at + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ignored;
    std::filesystem::remove(err_path_, ignored);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output, or none when the deadline passes or the output ends.
  std::optional<std::string> next_line(Clock::time_point deadline) {
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      std::array<char, 4096> chunk;
      ssize_t got = ::read(out_, chunk.data(), chunk.size());
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }

  // The exit status, or none when the child has not ended by the deadline (-1 for a signal).
  std::optional<int> wait(Clock::time_point deadline) {
    while (!status_) {
      int raw = 0;
      pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  void terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  }

  std::string error_text() const {
    std::ifstream file(err_path_, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::filesystem::path err_path_;
  std::string buffer_;
  std::optional<int> status_;
};

// Runs a shell command line and returns its standard output (for xdotool and xprop).
inline std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk;
    while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe))
      text.append(chunk.data(), got);
    ::pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The window of process `pid`, waiting up to `seconds` for it to appear.
inline std::string find_window(pid_t pid, int seconds) {
  return command_output("timeout " + std::to_string(seconds) +
                        " xdotool search --sync --onlyvisible --all --pid " + std::to_string(pid) +
                        " 2>/dev/null | head -n 1");
}

inline bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// The web process of program `parent` (WebKit's WebKitWebProcess child), or 0 while it has
// none; one that has ended and waits to be reaped counts as none. The kernel keeps 15
// characters of a process's name.
inline pid_t web_process_of(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold blanks and brackets, so read from the last ')'.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z" &&
        line.substr(open + 1, close - open - 1) == "WebKitWebProces")
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// How many lines of `text` begin with `start`.
inline std::size_t lines_starting_with(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(start)) ++count;
  return count;
}

// The shell's lines on standard error when its page's web process ends, as the window tests
// leave it: a crash it loads the page again after, and the third end within its 60 s.
inline const std::string kReloadAfterCrashLine =
    "[gui] the page's web process crashed; loading the page again";
inline const std::string kThirdEndLine =
    "[gui] the page's web process crashed: 3 ends within 60 s; the page is not loaded again";

}  // namespace orvantix::gui::test
