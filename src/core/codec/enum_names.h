// EnumInfo<E>: the variant names of a payload-less enum written as a u32 variant index, declared
// beside the enum. The count of names is the range a reader accepts; the names are the debug text.
// An optional kUnknownName is what the debug text shows for a value past the names (by default
// its number).
#pragma once

namespace orvane::core {

template <class E>
struct EnumInfo;

}  // namespace orvane::core
