#pragma once
// What the text parser produces: a module whose expressions are already encoded instruction
// bytes. It keeps what the text says even where that is invalid (a constant expression of
// several instructions, an index past the end), so that the validator, not the parser, decides.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wasm/module.h"

namespace orvane::wasm::text {

using Code = std::vector<uint8_t>;  // instruction bytes ending with `end`

struct TextFunction {
  uint32_t type_index = 0;
  std::vector<ValType> locals;
  Code body;
};

struct TextGlobal {
  GlobalType type;
  Code init;
};

struct TextElement {
  ElementSegment::Mode mode = ElementSegment::Mode::Passive;
  uint32_t table = 0;
  Code offset;
  ValType type = ValType::FuncRef;
  // Written as a list of function indices (`func $f $g`), or as one expression per item.
  bool function_indices = false;
  std::vector<uint32_t> functions;
  std::vector<Code> items;
};

struct TextData {
  DataSegment::Mode mode = DataSegment::Mode::Passive;
  uint32_t memory = 0;
  Code offset;
  std::string bytes;
};

struct TextModule {
  std::vector<FuncType> types;
  std::vector<Import> imports;
  std::vector<TextFunction> functions;
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<TextGlobal> globals;
  std::vector<Export> exports;
  std::optional<uint32_t> start;
  std::vector<TextElement> elements;
  std::vector<TextData> data;
  // Set when code uses memory.init or data.drop, which need the data count section.
  bool needs_data_count = false;
};

}  // namespace orvane::wasm::text
