/*
 * Turns text lists and text pairs into bytes and back through the shared FieldCodec, which picks
 * the layout from the C++ type it is given.
 */
#include "core/records/text_list.h"

#include <tuple>

#include "core/codec/record_codec.h"

namespace orvane::core {

void encode_string_list(Writer& w, const std::vector<std::string>& texts) {
  FieldCodec::write(w, texts);
}

std::uint64_t string_list_encoded_size(const std::vector<std::string>& texts) {
  return FieldCodec::size(texts);
}

DecodeResult<std::vector<std::string>> decode_string_list(Reader& r) {
  return FieldCodec::read_value<std::vector<std::string>>(r);
}

void encode_peer_hello(Writer& w, const std::string& address, const std::string& node_id) {
  // The tie refers to both texts without copying them. Its order must match the pair in
  // decode_peer_hello: both are strings, so a swap would still compile.
  FieldCodec::write(w, std::tie(address, node_id));
}

DecodeResult<std::pair<std::string, std::string>> decode_peer_hello(Reader& r) {
  return FieldCodec::read_value<std::pair<std::string, std::string>>(r);
}

}  // namespace orvane::core
