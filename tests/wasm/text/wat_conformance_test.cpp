// Differential test of the text parser: every module of the conformance scripts that the build
// converted to a binary (wast2json, into the build tree next to this test) is parsed again from
// its text here, and both binaries must decode to the same module. Custom sections are ignored.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wasm/decoder.h"
#include "wasm/validator.h"
#include "wasm/text/lexer.h"
#include "wasm/text/wat.h"

namespace orvane::wasm {
namespace {

namespace fs = std::filesystem;
using text::Token;
using text::TokenKind;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The converted scripts live in conformance/<name>/<name>.json beside the test executable.
fs::path script_directory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path() / "conformance";
}

// One script's source, tokenized, with the module that starts on each line. wast2json gives a
// module's line for `module` commands and assertions alike.
class Script {
 public:
  explicit Script(std::string source) : source_(std::move(source)) {
    auto tokens = text::tokenize(source_);
    if (!tokens) {
      error_ = tokens.error().message;
      return;
    }
    tokens_ = std::move(*tokens);
    // Keyed by the line of the `module` keyword, which is where the converter puts it even when
    // a comment separates it from its parenthesis.
    size_t line = 1, scanned = 0;
    for (size_t i = 1; i < tokens_.size(); ++i) {
      for (; scanned < tokens_[i].offset; ++scanned) line += source_[scanned] == '\n' ? 1 : 0;
      if (is_module_at(i - 1)) modules_.emplace(line, i - 1);
    }
  }

  const std::string& error() const { return error_; }

  // The text of the module on `line`, or std::nullopt with the reason (a binary module is
  // not compared).
  std::optional<std::string> module_text(size_t line, std::string& why) const {
    const auto found = modules_.find(line);
    if (found == modules_.end()) {
      // A script that is nothing but module fields is one module without its wrapper.
      if (line == 1 && modules_.empty()) return source_;
      why = "no module starts on that line";
      return std::nullopt;
    }
    const size_t open = found->second;
    size_t i = open + 2;
    if (i < tokens_.size() && word(i).starts_with("$")) ++i;
    if (word(i) == "binary") {
      why = "binary module";
      return std::nullopt;
    }
    if (word(i) == "quote") {
      std::string quoted;
      for (++i; tokens_[i].kind == TokenKind::String; ++i)
        quoted += " " + text::string_bytes(word(i));
      return quoted;
    }
    const size_t close = matching(open);
    return source_.substr(tokens_[open].offset, tokens_[close].offset + 1 - tokens_[open].offset);
  }

 private:
  std::string_view word(size_t i) const {
    return std::string_view(source_).substr(tokens_[i].offset, tokens_[i].length);
  }
  bool is_module_at(size_t i) const {
    return i + 1 < tokens_.size() && tokens_[i].kind == TokenKind::LParen &&
           word(i + 1) == "module";
  }
  size_t matching(size_t open) const {
    size_t depth = 0;
    for (size_t i = open; i < tokens_.size(); ++i) {
      if (tokens_[i].kind == TokenKind::LParen) ++depth;
      if (tokens_[i].kind == TokenKind::RParen && --depth == 0) return i;
    }
    return tokens_.size() - 1;
  }

  std::string source_;
  std::string error_;
  std::vector<Token> tokens_;
  std::map<size_t, size_t> modules_;  // line -> token index of the module's opening parenthesis
};

// Names the first part in which two decoded modules differ.
std::string first_difference(const Module& a, const Module& b) {
  if (a.types != b.types) return "types";
  if (a.imports != b.imports) return "imports";
  if (a.functions.size() != b.functions.size()) return "function count";
  for (size_t i = 0; i < a.functions.size(); ++i) {
    if (a.functions[i].type_index != b.functions[i].type_index)
      return "function " + std::to_string(i) + " type";
    if (a.functions[i].locals != b.functions[i].locals)
      return "function " + std::to_string(i) + " locals";
    if (a.functions[i].body != b.functions[i].body)
      return "function " + std::to_string(i) + " body";
  }
  if (a.tables != b.tables) return "tables";
  if (a.memories != b.memories) return "memories";
  if (a.globals != b.globals) return "globals";
  if (a.exports != b.exports) return "exports";
  if (a.start != b.start) return "start";
  if (a.elements != b.elements) return "elements";
  if (a.data != b.data) return "data";
  if (a.data_count != b.data_count) return "data count";
  return "nothing";
}

TEST(WatConformance, ParsesEveryConvertedModuleToTheSameModule) {
  const fs::path dir = script_directory();
  ASSERT_TRUE(fs::is_directory(dir))
      << dir << " is missing: build the wasm_conformance_scripts target first";
  size_t compared = 0;
  std::vector<std::string> failures;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const fs::path json_path = entry.path() / (name + ".json");
    if (!fs::exists(json_path)) continue;
    nlohmann::json json = nlohmann::json::parse(read_text(json_path), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << json_path;
    // The converter read a copy with the table index written out after table.get and the like;
    // the original script (same lines) is parsed where it can be found, so that the forms
    // without index are compared as well.
    const fs::path original = fs::path(ORVANE_WASM_TESTSUITE_DIR) / (name + ".wast");
    const Script script(
        read_text(fs::exists(original) ? original : fs::path(json.value("source_filename", ""))));
    ASSERT_TRUE(script.error().empty()) << name << ": " << script.error();
    for (const nlohmann::json& command : json.value("commands", nlohmann::json::array())) {
      const std::string file = command.value("filename", "");
      if (!file.ends_with(".wasm")) continue;
      const size_t line = command.value("line", 0);
      const std::string where = name + ".wast:" + std::to_string(line);
      std::string why;
      const auto wat = script.module_text(line, why);
      if (!wat) {
        if (why != "binary module") failures.push_back(where + ": " + why);
        continue;
      }
      const std::string reference = read_text(entry.path() / file);
      const auto expected = decode_module(
          std::span(reinterpret_cast<const uint8_t*>(reference.data()), reference.size()));
      const auto ours = wat_to_binary(*wat);
      if (!ours) {
        failures.push_back(where + ": does not parse: " + ours.error().message);
        continue;
      }
      auto actual = decode_module(*ours);
      ++compared;
      if (!expected || !actual) {
        if (expected.has_value() == actual.has_value()) continue;
        // A module that must be refused may be encoded so that the decoder already refuses it
        // (the converter writes `select (result)` as an untyped select, and leaves out the data
        // count that data.drop needs when there is no data): ours must still be refused.
        if (command.value("type", "") == "assert_invalid" && (!actual || !validate_module(*actual)))
          continue;
        failures.push_back(where + ": only one binary decodes: " +
                           (expected ? actual.error().message : expected.error().message));
        continue;
      }
      Module a = *actual, b = *expected;
      a.custom_sections.clear();
      b.custom_sections.clear();
      if (a != b) failures.push_back(where + ": modules differ in " + first_difference(a, b));
    }
  }
  EXPECT_GT(compared, 0u) << "no converted module found under " << dir;
  std::string report;
  for (size_t i = 0; i < failures.size() && i < 40; ++i) report += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << compared << " modules:\n" << report;
}

}  // namespace
}  // namespace orvane::wasm
