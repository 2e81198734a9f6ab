/*
 * Renders a command's error as text, numbering its causes from 0 in stored order, without a
 * trailing newline.
 */
#include "node/daemon/command_error.h"

namespace orvane::node {

std::string CommandError::describe() const {
  std::string text = message_;
  if (causes_.empty()) return text;
  text += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    text += "\n    " + std::to_string(i) + ": " + causes_[i];
  }
  return text;
}

}  // namespace orvane::node
