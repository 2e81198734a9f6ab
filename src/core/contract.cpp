/*
 * Writes contract records to a byte stream and reads them back, field by field in a fixed order.
 * Each decoder reads in the order its encoder writes and stops at the first failing read,
 * returning that error instead of a partly filled record. The state blob gathers contract entries,
 * key-value rows and logs as three sequences. The size functions mirror their encoders, so a
 * change of fields has to reach size, encode and decode together.
 */
#include "core/contract.h"

#include "core/collection_codec.h"

namespace orvane::core {

// The order of these calls is the format, so moving one breaks the reading of data already
// written. The hash is written as stored, not derived from code at this point.
void ContractMeta::encode(Writer& w) const {
  code_hash.encode(w);
  w.byte_string(code);
  w.byte_string(abi);
  owner.encode(w);
  w.u64(created_height);
  deposit.encode(w);
  w.u64(nonce);
  storage_root.encode(w);
}

DecodeResult<ContractMeta> ContractMeta::decode(Reader& r) {
  ContractMeta m;
  auto code_hash = Hash::decode(r);
  if (!code_hash) return std::unexpected(code_hash.error());
  m.code_hash = *code_hash;
  auto code = r.byte_string();
  if (!code) return std::unexpected(code.error());
  // The result is not read again, so its contents can be moved out.
  m.code = std::move(*code);
  auto abi = r.byte_string();
  if (!abi) return std::unexpected(abi.error());
  m.abi = std::move(*abi);
  auto owner = Address::decode(r);
  if (!owner) return std::unexpected(owner.error());
  m.owner = *owner;
  auto created_height = r.u64();
  if (!created_height) return std::unexpected(created_height.error());
  m.created_height = *created_height;
  auto deposit = Amount::decode(r);
  if (!deposit) return std::unexpected(deposit.error());
  m.deposit = *deposit;
  auto nonce = r.u64();
  if (!nonce) return std::unexpected(nonce.error());
  m.nonce = *nonce;
  auto storage_root = Hash::decode(r);
  if (!storage_root) return std::unexpected(storage_root.error());
  m.storage_root = *storage_root;
  return m;
}

// Must match encode term for term: the address, the topics, the data with its byte-string framing,
// and one u64 for the height.
std::uint64_t ContractLog::encoded_size() const {
  return Address::kEncodedSize + sequence_size(topics) + encoded_size::byte_string(data.size()) +
         encoded_size::kU64;
}

void ContractLog::encode(Writer& w) const {
  contract.encode(w);
  write_sequence(w, topics);
  w.byte_string(data);
  w.u64(block_height);
}

DecodeResult<ContractLog> ContractLog::decode(Reader& r) {
  ContractLog log;
  auto contract = Address::decode(r);
  if (!contract) return std::unexpected(contract.error());
  log.contract = *contract;
  auto topics = read_list_of<Bytes>(r);
  if (!topics) return std::unexpected(topics.error());
  log.topics = std::move(*topics);
  auto data = r.byte_string();
  if (!data) return std::unexpected(data.error());
  log.data = std::move(*data);
  auto block_height = r.u64();
  if (!block_height) return std::unexpected(block_height.error());
  log.block_height = *block_height;
  return log;
}

std::uint64_t ContractKvRow::encoded_size() const {
  return Address::kEncodedSize + encoded_size::byte_string(key.size()) +
         encoded_size::byte_string(value.size());
}

void ContractKvRow::encode(Writer& w) const {
  contract.encode(w);
  w.byte_string(key);
  w.byte_string(value);
}

// Key and value are both byte strings, so reading them in the wrong order would still succeed and
// silently exchange them.
DecodeResult<ContractKvRow> ContractKvRow::decode(Reader& r) {
  ContractKvRow row;
  auto contract = Address::decode(r);
  if (!contract) return std::unexpected(contract.error());
  row.contract = *contract;
  auto key = r.byte_string();
  if (!key) return std::unexpected(key.error());
  row.key = std::move(*key);
  auto value = r.byte_string();
  if (!value) return std::unexpected(value.error());
  row.value = std::move(*value);
  return row;
}

std::uint64_t ContractStateBlob::encoded_size() const {
  return sequence_size(contracts) + sequence_size(kv) + sequence_size(logs);
}

// Each row and log carries its own contract address, so none of the three lists relies on
// positions in another.
void ContractStateBlob::encode(Writer& w) const {
  write_sequence(w, contracts);
  write_sequence(w, kv);
  write_sequence(w, logs);
}

// A failure in the logs also discards the contracts and rows already decoded. The end of input is
// not tested: whatever follows the logs stays in the reader for the caller.
DecodeResult<ContractStateBlob> ContractStateBlob::decode(Reader& r) {
  ContractStateBlob blob;
  auto contracts = read_list_of<ContractEntry>(r);
  if (!contracts) return std::unexpected(contracts.error());
  blob.contracts = std::move(*contracts);
  auto kv = read_list_of<ContractKvRow>(r);
  if (!kv) return std::unexpected(kv.error());
  blob.kv = std::move(*kv);
  auto logs = read_list_of<ContractLog>(r);
  if (!logs) return std::unexpected(logs.error());
  blob.logs = std::move(*logs);
  return blob;
}

// Returning the const reference by value copies the whole vector, so the caller can change the
// result and leave the source as it was.
std::vector<ContractEntry> clone_contract_metas(const std::vector<ContractEntry>& contracts) {
  return contracts;
}
std::vector<ContractKvRow> clone_contract_kv(const std::vector<ContractKvRow>& kv) { return kv; }
std::vector<ContractLog> clone_contract_logs(const std::vector<ContractLog>& logs) { return logs; }

}  // namespace orvane::core
