#include "node/daemon/detail/secret_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "node/daemon/detail/secret_wipe.h"

namespace orvane::node::detail {

namespace {

// A secret is 64 hex digits; pasted with marks and spaces it stays far below this.
constexpr std::size_t kMaxSecretLine = 4096;

class TerminalDevice {
 public:
  TerminalDevice() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~TerminalDevice() {
    if (echo_off_) ::tcsetattr(fd_, TCSANOW, &saved_);
    if (fd_ >= 0) ::close(fd_);
  }
  TerminalDevice(const TerminalDevice&) = delete;
  TerminalDevice& operator=(const TerminalDevice&) = delete;

  int fd() const { return fd_; }

  bool switch_echo_off() {
    if (::tcgetattr(fd_, &saved_) != 0) return false;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the operator still sees the line end
    // Whatever was typed before the prompt was echoed already: it is dropped, not read.
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return false;
    echo_off_ = true;
    return true;
  }

 private:
  int fd_;
  termios saved_{};
  bool echo_off_ = false;
};

std::string error_text(int error) { return std::strerror(error); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::string, std::string> read_secret_from_terminal(std::string_view prompt) {
  TerminalDevice terminal;
  if (terminal.fd() < 0) return std::unexpected(error_text(errno));
  // Echo goes off before the prompt shows, so nothing typed in answer to it is ever echoed.
  if (!terminal.switch_echo_off()) return std::unexpected(error_text(errno));
  write_all(terminal.fd(), prompt);

  std::string line;
  line.reserve(kMaxSecretLine);
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(terminal.fd(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      wipe_string(line);
      return std::unexpected(error_text(error));
    }
    if (n == 0) {
      wipe_string(line);
      return std::unexpected(std::string("end of input"));
    }
    if (c == '\n') break;
    if (line.size() < kMaxSecretLine) line += c;
    c = 0;
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace orvane::node::detail
