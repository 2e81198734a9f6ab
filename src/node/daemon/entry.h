// The process entry of `rezevav`: console, command line, logging, banner, one subcommand, and
// the exit status (0 done, 1 the subcommand failed, 2 the command line was rejected).
#pragma once

#include <string>
#include <string_view>

#include "node/daemon/cli.h"
#include "node/daemon/command_error.h"

namespace orvane::node {

// The whole process: returns the exit status.
int run_main(int argc, char** argv);

// Runs the parsed command's subcommand (no subcommand runs `start`); printouts are appended to
// `out`.
[[nodiscard]] CommandResult dispatch(const Cli& cli, std::string& out);

// Writes the message and a line feed to standard error; on an interactive terminal asks for
// Enter ("（按回车退出）") and waits for a line; then ends the process at once with status 1.
[[noreturn]] void fatal_exit(std::string_view message);

// Warns, without the value, for each secret given as a command-line argument, where process
// listings and shell history show it.
void warn_secrets_on_command_line(const Cli& cli);

}  // namespace orvane::node
