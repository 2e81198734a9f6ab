// The development tools' key handling: reading a secret as an operator has it (the 64 hex digits
// alone, or the whole printout of `rezevav key generate`) and the miner's secret file of a
// development data directory, written once, atomically and readable by its owner only.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/crypto/keys.h"
#include "core/records/address.h"

namespace orvane::tools {

// The file the seed tool keeps the miner's secret in, inside the data directory.
inline constexpr std::string_view kMinerSecretFileName = "miner.secret";

// The 32 secret bytes of `text`: either a text holding the line "Secret key (private, 64 hex
// chars): <hex>" as `rezevav key generate` prints it, or the hex digits alone, with white space
// anywhere and an optional leading "0x". Anything else is a SerializationError that never
// quotes the text.
core::Result<core::SecretKey> parse_secret_text(std::string_view text);

// The secret read from a file of at most 64 KiB, parsed as parse_secret_text does.
core::Result<core::SecretKey> read_secret_file(const std::filesystem::path& path);

// The account address of a secret: the one `rezevav key generate` prints beside it and the one
// the node accepts a header-signing secret for.
core::Address account_of_secret(const core::SecretKey& secret);

// The key pair in `path` when the file exists; otherwise `wanted`, or a fresh one without it,
// written there as one line of 64 hex digits in a file of mode 0600: written to a temporary file
// beside it, flushed to disk and renamed into place, so that a kill at any instant leaves either
// no file or the whole one. A file that holds another key than `wanted` is an error.
core::Result<core::Keypair> load_or_create_secret_file(
    const std::filesystem::path& path, const std::optional<core::SecretKey>& wanted = std::nullopt);

}  // namespace orvane::tools
