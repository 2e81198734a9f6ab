// The error a subcommand hands back to the process entry: a message and the causes it wraps.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace orvane::node {

class CommandError {
 public:
  explicit CommandError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The message; with causes, a blank line, "Caused by:" and one indented cause per line.
  std::string describe() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

using CommandResult = std::expected<void, CommandError>;

}  // namespace orvane::node
