// Runs a program as a child process with chosen standard streams and collects what it wrote and
// its exit status, for tests of a real command line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace run_program {

struct Options {
  std::vector<std::string> args = {};  // args[0] is the program
  // args[0] is looked up in PATH when it holds no slash.
  bool search_path = false;
  // Standard input: this file (a directory or FIFO too); /dev/null when absent.
  std::optional<std::string> stdin_path = {};
  // Standard output: this file (created or truncated) instead of a pipe the runner reads.
  std::optional<std::string> stdout_path = {};
  // Standard output: a copy of this open descriptor, whatever it is (a file opened for
  // appending, a pipe), instead of a pipe the runner reads.
  std::optional<int> stdout_fd = {};
  // Standard output is a pipe whose reading end is closed before the child writes anything.
  bool stdout_closed_pipe = false;
  // The child's working directory; the runner's when absent.
  std::optional<std::string> cwd = {};
  // Set (or, with no value, removed) in the child's environment.
  std::map<std::string, std::optional<std::string>> env = {};
};

struct Outcome {
  // The exit status, or 128 + the signal number when a signal ended the child.
  int status = -1;
  std::string out;
  std::string err;
};

namespace detail {
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

inline std::vector<std::string> child_environment(const Options& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}
}  // namespace detail

inline Outcome run(const Options& options) {
  using detail::check;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  check(::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
  const bool own_stdout = !options.stdout_path && !options.stdout_fd;
  const bool read_stdout = own_stdout && !options.stdout_closed_pipe;
  if (own_stdout) check(::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string stdin_path = options.stdin_path.value_or("/dev/null");
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  if (options.stdout_path) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (options.stdout_fd) {
    posix_spawn_file_actions_adddup2(&actions, *options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = detail::child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = (options.search_path ? ::posix_spawnp : ::posix_spawn)(
      &pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (options.stdout_closed_pipe) ::close(out_pipe[0]);
  if (spawned != 0) {
    errno = spawned;
    check(false, "posix_spawn");
  }

  Outcome outcome;
  std::vector<pollfd> fds{{err_pipe[0], POLLIN, 0}};
  if (read_stdout) fds.push_back({out_pipe[0], POLLIN, 0});
  std::size_t open = fds.size();
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? outcome.err : outcome.out).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) check(errno == EINTR, "waitpid");
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return outcome;
}

}  // namespace run_program
