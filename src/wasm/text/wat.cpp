/*
 * Chains tokenizer and parser: a tokenizer error is returned unchanged, otherwise Parser::run
 * gives the module's bytes.
 */
#include "wasm/text/wat.h"

#include "wasm/text/lexer.h"
#include "wasm/text/detail/parser.h"

namespace orvane::wasm {

Result<std::vector<uint8_t>> wat_to_binary(std::string_view text) {
  auto tokens = text::tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  text::detail::Parser parser(text, std::move(*tokens));
  return parser.run();
}

}  // namespace orvane::wasm
