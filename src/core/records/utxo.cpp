#include "core/records/utxo.h"

#include "core/codec/collection_codec.h"

namespace orvane::core {

void UtxoEntry::encode(Writer& w) const {
  tx_hash.encode(w);
  w.u32(output_index);
  amount.encode(w);
  recipient.encode(w);
  w.byte_string(lock_data);
  w.boolean(spent);
  w.boolean(is_shielded);
}

DecodeResult<UtxoEntry> UtxoEntry::decode(Reader& r) {
  UtxoEntry e;
  auto tx_hash = Hash::decode(r);
  if (!tx_hash) return std::unexpected(tx_hash.error());
  e.tx_hash = *tx_hash;
  auto output_index = r.u32();
  if (!output_index) return std::unexpected(output_index.error());
  e.output_index = *output_index;
  auto amount = Amount::decode(r);
  if (!amount) return std::unexpected(amount.error());
  e.amount = *amount;
  auto recipient = Address::decode(r);
  if (!recipient) return std::unexpected(recipient.error());
  e.recipient = *recipient;
  auto lock_data = r.byte_string();
  if (!lock_data) return std::unexpected(lock_data.error());
  e.lock_data = std::move(*lock_data);
  auto spent = r.boolean();
  if (!spent) return std::unexpected(spent.error());
  e.spent = *spent;
  auto is_shielded = r.boolean();
  if (!is_shielded) return std::unexpected(is_shielded.error());
  e.is_shielded = *is_shielded;
  return e;
}

Bytes encode_utxo_list(const std::vector<UtxoEntry>& entries) { return encode_sequence(entries); }

DecodeResult<std::vector<UtxoEntry>> decode_utxo_list(ByteSpan bytes) {
  return decode_list<UtxoEntry>(bytes);
}

}  // namespace orvane::core
