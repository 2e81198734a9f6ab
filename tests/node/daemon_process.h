// Runs the built `rezevav` with arguments and collects its exit status and both output streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::node::testing {

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// In the child: the environment adjusted (unset for an empty value), then the executable.
[[noreturn]] inline void exec_with(const std::vector<std::string>& args, const Environment& env) {
  ::unsetenv("SPDLOG_LEVEL");
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::vector<char*> argv;
  std::string program = REZEVAV_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// In the child: standard input from /dev/null, the output streams on the pipes.
[[noreturn]] inline void exec_rezevav(const std::vector<std::string>& args, const Environment& env,
                                      const std::string& cwd, int out_fd, int err_fd) {
  const int null_in = ::open("/dev/null", O_RDONLY);
  ::dup2(null_in, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  exec_with(args, env);
}

// Starts the executable with its output streams on two pipes, whose reading ends it hands back;
// -1 when it could not be started.
inline pid_t spawn_rezevav(const std::vector<std::string>& args, const Environment& env,
                           const std::string& cwd, int& out_fd, int& err_fd) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    exec_rezevav(args, env, cwd, out_pipe[1], err_pipe[1]);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  return pid;
}

// A node left running: its output is collected while a test waits for a text, and the process is
// killed when the object goes, so no test leaves one behind.
class RunningNode {
 public:
  RunningNode(const std::vector<std::string>& args, const Environment& env = {},
              const std::string& cwd = "") {
    pid_ = spawn_rezevav(args, env, cwd, fds_[0], fds_[1]);
  }
  ~RunningNode() { stop(); }
  RunningNode(const RunningNode&) = delete;
  RunningNode& operator=(const RunningNode&) = delete;

  // Collects output until `text` shows on either stream, the process ends, or the time is up.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos && err_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !collect(static_cast<int>(left.count()))) {
        return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
      }
    }
    return true;
  }

  // Collects output until both streams close, then gives the exit status (-1 when the process
  // did not exit normally). Ten seconds without output kill it: a hung command fails its test
  // instead of hanging the suite.
  int finish() {
    while (collect(10'000)) {}
    if (fds_[0] >= 0 || fds_[1] >= 0) ::kill(pid_, SIGKILL);
    int status = -1;
    if (pid_ > 0) {
      int wait_status = 0;
      ::waitpid(pid_, &wait_status, 0);
      if (WIFEXITED(wait_status)) status = WEXITSTATUS(wait_status);
      pid_ = -1;
    }
    stop();
    return status;
  }

  // Sends `signal_number` to the process, as an operator's kill or Ctrl-C does.
  void send(int signal_number) {
    if (pid_ > 0) ::kill(pid_, signal_number);
  }

  // Kills the process (SIGKILL) and collects what is left.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (collect(1000)) {}
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading; false once both streams are closed or nothing came in time.
  bool collect(int timeout_ms) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    if (::poll(fds, 2, timeout_ms) <= 0) return false;
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::string out_;
  std::string err_;
};

// Standard input is /dev/null, so nothing waits for a terminal. `env` entries are "NAME=value"
// pairs set in the child, or "NAME=" to unset.
inline ProcessResult run_rezevav(const std::vector<std::string>& args, const Environment& env = {},
                                 const std::string& cwd = "") {
  RunningNode process(args, env, cwd);
  ProcessResult result;
  result.status = process.finish();
  result.out = process.out();
  result.err = process.err();
  return result;
}

// A node whose standard streams and controlling terminal are a pseudo-terminal, for what the
// node does only on a terminal. Everything it writes arrives in one stream; `type` is keyboard
// input. Killed when the object goes.
class TerminalNode {
 public:
  TerminalNode(const std::vector<std::string>& args, const Environment& env = {}) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) exec_with(args, env);
  }
  ~TerminalNode() { stop(); }
  TerminalNode(const TerminalNode&) = delete;
  TerminalNode& operator=(const TerminalNode&) = delete;

  // Collects output until `text` has shown `times` times in all, the terminal closes or time is up.
  bool wait_for(const std::string& text, int times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(text) < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) break;
    }
    return count(text) >= times;
  }
  void type(const std::string& keys) {
    if (master_ >= 0) (void)::write(master_, keys.data(), keys.size());
  }
  // The exit status once the process has ended by itself within the time, else -1.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (read_some(200)) {}
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      read_some(50);
    }
    return -1;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  const std::string& output() const { return output_; }
  int count(const std::string& text) const {
    int found = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos;
         at = output_.find(text, at + 1)) {
      ++found;
    }
    return found;
  }

 private:
  // One read of what the terminal shows; false when nothing came in time or it closed.
  bool read_some(int timeout_ms) {
    if (master_ < 0) return false;
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
};

}  // namespace orvane::node::testing
