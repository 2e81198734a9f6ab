/*
 * Ties the seven members of an output into one field list for the shared record codec, and hands
 * whole lists to the generic value codec.
 */
#include "core/records/utxo.h"

#include <tuple>

#include "core/codec/record_codec.h"

namespace orvane::core {

template <>
struct RecordInfo<UtxoEntry> {
  // The order here is the encoded order, so moving a member changes the stored bytes.
  static auto fields(auto& e) {
    return std::tie(e.tx_hash, e.output_index, e.amount, e.recipient, e.lock_data, e.spent,
                    e.is_shielded);
  }
};

ORVANE_RECORD_CODEC_MEMBERS(UtxoEntry)

Bytes encode_utxo_list(const std::vector<UtxoEntry>& entries) { return encode_value(entries); }

DecodeResult<std::vector<UtxoEntry>> decode_utxo_list(ByteSpan bytes) {
  return decode_value<std::vector<UtxoEntry>>(bytes);
}

}  // namespace orvane::core
