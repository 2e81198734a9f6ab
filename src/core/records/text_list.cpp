#include "core/records/text_list.h"

namespace orvane::core {

void encode_string_list(Writer& w, const std::vector<std::string>& texts) {
  w.count(texts.size());
  for (const auto& t : texts) w.text(t);
}

std::uint64_t string_list_encoded_size(const std::vector<std::string>& texts) {
  std::uint64_t size = encoded_size::kCount;
  for (const auto& t : texts) size += encoded_size::text(t.size());
  return size;
}

DecodeResult<std::vector<std::string>> decode_string_list(Reader& r) {
  return read_list<std::string>(r, [](Reader& rr) { return rr.text(); });
}

void encode_peer_hello(Writer& w, const std::string& address, const std::string& node_id) {
  w.text(address);
  w.text(node_id);
}

DecodeResult<std::pair<std::string, std::string>> decode_peer_hello(Reader& r) {
  auto address = r.text();
  if (!address) return std::unexpected(address.error());
  auto node_id = r.text();
  if (!node_id) return std::unexpected(node_id.error());
  return std::pair{std::move(*address), std::move(*node_id)};
}

}  // namespace orvane::core
