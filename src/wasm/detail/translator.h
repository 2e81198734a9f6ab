#pragma once
// Turns one validated function body into the interpreter's internal code (code.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wasm/detail/code.h"
#include "wasm/error.h"
#include "wasm/module.h"

namespace orvane::wasm {

// Translates the defined functions of one validated module into `out`, one after another,
// reusing the same working buffers for each.
class ModuleTranslator {
 public:
  ModuleTranslator();
  ~ModuleTranslator();
  ModuleTranslator(const ModuleTranslator&) = delete;
  ModuleTranslator& operator=(const ModuleTranslator&) = delete;

  // `index` counts defined functions only. Appends the function's code and metadata to
  // out.code_words and out.op_meta and its record to out.functions; the record's views are
  // set by finish().
  Result<void> translate(const Module& module, uint32_t index, CompiledModule& out);
  // Points every function's views at its share of the module's arrays, and every direct call at
  // its callee.
  void finish(CompiledModule& out) const;

 private:
  struct Scratch;
  struct Extent {
    size_t code_offset, code_size, meta_offset, meta_size;
  };
  std::unique_ptr<Scratch> scratch_;
  std::vector<Extent> extents_;
  std::vector<size_t> direct_calls_;  // in out.code_words: the callee word of each call_direct
};

}  // namespace orvane::wasm
