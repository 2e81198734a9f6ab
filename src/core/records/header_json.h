// Writers of JSON members for the generic, field-by-field JSON form of records (block headers,
// and the RPC's list of unspent outputs). Each converts the value and sets the member, replacing
// an earlier member of the same key. `object` must be a JSON object (or null, which becomes one).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/records/header.h"

namespace orvane::core {

void json_insert_u32_field(nlohmann::json& object, std::string_view key, std::uint32_t value);
void json_insert_u64_field(nlohmann::json& object, std::string_view key, std::uint64_t value);
// 32 bytes as an array of 32 numbers.
void json_insert_hash_field(nlohmann::json& object, std::string_view key,
                            const std::array<std::uint8_t, 32>& value);
// One number per byte; an empty byte string gives an empty array.
void json_insert_byte_list_field(nlohmann::json& object, std::string_view key, ByteSpan value);
// The address's 42 bytes as numbers, not its text form.
void json_insert_address_field(nlohmann::json& object, std::string_view key, const Address& value);
void json_insert_vrf_proof_field(nlohmann::json& object, std::string_view key,
                                 const VrfProof& value);
void json_insert_text_field(nlohmann::json& object, std::string_view key, std::string_view value);

}  // namespace orvane::core
