// The node's command-line conventions for the development tools: long options only, `--help`
// and `-h` print the help on standard output and end with status 0, and anything the tool does
// not know (an unknown option, a stray argument, a missing value) ends it with status 2 and a
// usage error on standard error.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvane::tools {

inline constexpr int kToolUsageStatus = 2;

// The exit status when the tool must end at once (help, or a rejected command line); nothing
// when it may go on.
inline std::optional<int> parse_tool_cli(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    fmt::print("{}", app.help());
    return 0;
  } catch (const CLI::ParseError& error) {
    std::string what = error.what();
    // What follows a mistyped option may be a secret: only the option names are shown.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
      std::vector<std::string> names;
      for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.size() < 2 || arg.front() != '-') continue;
        const std::string name(arg.substr(0, arg.find('=')));
        if (app.get_option_no_throw(name) == nullptr) names.push_back(name);
      }
      what = names.empty() ? "unexpected argument"
                           : fmt::format("unexpected argument(s) {} (values not shown)",
                                         fmt::join(names, ", "));
    }
    fmt::print(stderr, "error: {}\n\n{}\nFor more information, try '--help'.\n", what,
               CLI::Formatter().make_usage(&app, app.get_name()));
    return kToolUsageStatus;
  }
  return std::nullopt;
}

}  // namespace orvane::tools
