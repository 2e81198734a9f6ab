// The two text payloads of peer messages: a list of texts, and a pair of texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/codec.h"

namespace orvane::core {

// u64 count, then each text.
void encode_string_list(Writer& w, const std::vector<std::string>& texts);
std::uint64_t string_list_encoded_size(const std::vector<std::string>& texts);
DecodeResult<std::vector<std::string>> decode_string_list(Reader& r);

// Two texts one after the other: the advertised address, then the node id.
void encode_peer_hello(Writer& w, const std::string& address, const std::string& node_id);
DecodeResult<std::pair<std::string, std::string>> decode_peer_hello(Reader& r);

}  // namespace orvane::core
