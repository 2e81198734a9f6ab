/*
 * Builds transactions step by step and encodes them through one ordered field list. A builder
 * consumes the transaction and passes it on, while size, encode and decode share RecordInfo and so
 * follow the same order.
 */
#include "core/records/transaction.h"

#include "core/codec/record_codec.h"

namespace orvane::core {
template <>
struct RecordInfo<Transaction> {
  static constexpr std::string_view kName = "Transaction";
  static constexpr std::array<std::string_view, 16> kFieldNames{
      "tx_type",         "version",       "network",         "inputs", "outputs",   "privacy_flag",
      "zelvance_proofs", "gas_limit",     "gas_price",       "nonce",  "timestamp", "sender",
      "signature",       "shielded_data", "compliance_data", "memo"};
  // Moving an entry changes the encoding, and with it the id and the signing hash.
  static auto fields(auto& t) {
    return std::tie(t.tx_type, t.version, t.network, t.inputs, t.outputs, t.privacy_flag,
                    t.zelvance_proofs, t.gas_limit, t.gas_price, t.nonce, t.timestamp, t.sender,
                    t.signature, t.shielded_data, t.compliance_data, t.memo);
  }
};

Transaction Transaction::make(const Clock& clock) {
  Transaction tx;
  tx.timestamp = clock();
  return tx;
}

Transaction Transaction::with_type(TransactionType kind) && {
  tx_type = std::move(kind);
  // *this is an lvalue even in an rvalue-qualified method, so without std::move the vectors would
  // be copied.
  return std::move(*this);
}

Transaction Transaction::with_input(TxInput input) && {
  inputs.push_back(std::move(input));
  return std::move(*this);
}

Transaction Transaction::with_output(TxOutput output) && {
  outputs.push_back(std::move(output));
  return std::move(*this);
}

// A fresh transaction: 4+4+1+8+8+4+8+8+16+8+8 = 77 for the fields up to timestamp, plus one byte
// for each of the five absent optionals, gives 82.
std::uint64_t Transaction::encoded_size() const { return record_size(*this); }

void Transaction::encode(Writer& w) const { encode_record(w, *this); }

DecodeResult<Transaction> Transaction::decode(Reader& r) { return decode_record<Transaction>(r); }

}  // namespace orvane::core
