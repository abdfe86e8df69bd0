// Runs this same test program again as a child with its own environment, for behaviour a
// process fixes once (the debug switch) and for what a process writes to standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvantix::core::test_child {

inline constexpr std::string_view kRoleVariable = "ORVANTIX_TEST_ROLE";
inline constexpr std::string_view kDebugVariable = "ORVANTIX_DEBUG";

// The role this process was started to play; none in the ordinary test run.
inline std::optional<std::string> role() {
  const char* value = std::getenv(std::string(kRoleVariable).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// Ends a child once its role is played, before any test could run in it.
[[noreturn]] inline void finish_role() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// Plays `body` and ends the process when this process was started for role `name`; returns
// false otherwise. Call it from a namespace-scope initialiser. Several files of one program
// each play their own roles: a child started for a role no file plays runs no test either
// (see run), so it only ends with nothing written.
template <class Body>
bool play(std::string_view name, Body&& body) {
  auto current = role();
  if (!current || *current != name) return false;
  body();
  finish_role();
}

struct Result {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

namespace detail {

inline std::string read_and_remove(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  std::filesystem::remove(path);
  return text.str();
}

inline bool starts_with_variable(const char* entry, std::string_view name) {
  std::string_view text(entry);
  return text.size() > name.size() && text.substr(0, name.size()) == name &&
         text[name.size()] == '=';
}

}  // namespace detail

// Starts this program with ORVANTIX_TEST_ROLE=`role` and ORVANTIX_DEBUG set to `debug`, or
// absent when `debug` is none; everything else of the environment is passed on. Waits for
// it and returns its exit code, standard output and standard error.
inline Result run(std::string_view role_name, const std::optional<std::string>& debug) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    if (detail::starts_with_variable(*entry, kRoleVariable) ||
        detail::starts_with_variable(*entry, kDebugVariable)) {
      continue;
    }
    entries.emplace_back(*entry);
  }
  entries.push_back(std::string(kRoleVariable) + "=" + std::string(role_name));
  if (debug) entries.push_back(std::string(kDebugVariable) + "=" + *debug);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto base = std::filesystem::temp_directory_path() /
              ("orvantix-child-" + std::to_string(::getpid()) + "-" + std::string(role_name));
  auto out_path = base;
  out_path += ".out";
  auto err_path = base;
  err_path += ".err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // A filter no test matches: the child's only work is its role.
  std::string no_tests = "--gtest_filter=-*";
  char* argv[] = {program.data(), no_tests.data(), nullptr};
  pid_t pid = -1;
  int spawn_error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);

  Result result;
  if (spawn_error != 0) {
    result.err = "posix_spawn failed";
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = detail::read_and_remove(out_path);
  result.err = detail::read_and_remove(err_path);
  return result;
}

// Splits text into its lines; the newline ending the last line does not start another.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace orvantix::core::test_child
