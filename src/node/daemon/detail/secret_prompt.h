// Reading a secret from the operator's terminal without echo: the terminal device itself, not the
// process's standard streams, so redirected streams never carry the secret.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvane::node::detail {

// Writes the prompt to the terminal, reads one line with echo off and gives it without its line
// feed, or the error text when the terminal cannot be opened or input ends. Echo comes back on
// whatever happens. A line longer than the bound is cut there; the rest is read and dropped.
[[nodiscard]] std::expected<std::string, std::string> read_secret_from_terminal(
    std::string_view prompt);

}  // namespace orvane::node::detail
