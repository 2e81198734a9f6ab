// Outside input decoded by the core: address and hash text, and record bytes through the Reader.
// Every decoder must return a value or a failure text; nothing may crash, read out of bounds or
// reserve memory on a forged length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"
#include "core/codec/hex.h"

using namespace orvane::core;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads a mix of every primitive, steered by the input itself, until the input runs out.
void read_primitives(ByteSpan data) {
  Reader r(data);
  for (int step = 0; step < 64 && r.remaining() > 0; ++step) {
    auto op = r.u8();
    if (!op) return;
    bool ok = true;
    switch (*op % 12) {
      case 0: ok = r.u32().has_value(); break;
      case 1: ok = r.u64().has_value(); break;
      case 2: ok = r.u128().has_value(); break;
      case 3: ok = r.boolean().has_value(); break;
      case 4: ok = r.bytes32().has_value(); break;
      case 5: ok = r.byte_string().has_value(); break;
      case 6: ok = r.text().has_value(); break;
      case 7: ok = r.option_tag().has_value(); break;
      case 8: ok = r.enum_tag(22).has_value(); break;
      case 9: ok = Address::decode(r).has_value(); break;
      case 10:
        ok = read_list<Hash>(r, [](Reader& rr) { return Hash::decode(rr); }).has_value();
        break;
      case 11:
        ok = read_map<Hash, Amount>(
                 r, [](Reader& rr) { return Hash::decode(rr); },
                 [](Reader& rr) { return Amount::decode(rr); })
                 .has_value();
        break;
    }
    if (!ok) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto address = Address::parse(text)) {
    // Whatever parses must print as a text that parses back to the same address.
    auto again = Address::parse(address->to_string());
    check(again.has_value() && *again == *address);
  }
  if (auto hash = parse_hash_hex(text)) {
    auto again = parse_hash_hex(hash->to_string());
    check(again.has_value() && *again == *hash);
  }
  if (auto decoded = decode_hex(text)) check(to_hex(*decoded).size() == text.size());
  if (auto value = u128_from_decimal(text))
    check(u128_from_decimal(u128_to_decimal(*value)) == value);

  if (auto address = from_bytes<Address>(bytes)) check(to_bytes(*address).size() == 50);
  (void)Address::from_slice(bytes);
  read_primitives(bytes);
  return 0;
}
