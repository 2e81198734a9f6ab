/*
 * Turns an operator's text into a secret key and keeps one miner's key in a file. Text read from a
 * file and text given directly both go through parse_secret_text, so both accept the same forms.
 * load_or_create_secret_file reads a file that exists and compares it with the wanted key;
 * otherwise it picks a key, writes it and only then returns it. file_error takes its reason from
 * errno, so steps between a failed system call and it must leave errno alone or restore it.
 */
#include "tools/miner_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/codec/hex.h"

namespace orvane::tools {

namespace {

constexpr std::string_view kKeyPrintoutMarker = "Secret key (private, 64 hex chars):";
constexpr std::uintmax_t kMaxSecretFileBytes = std::uintmax_t{64} * 1024;

// Wipes a text holding secret digits when it goes out of scope, also on an early return.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

core::CoreError file_error(std::string_view what, const std::filesystem::path& path) {
  return core::CoreError::storage_error(
      fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as failure too: the remaining bytes would not shrink and the loop could go on
    // for ever.
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A rename is a change to the directory, so it is sure to survive a power loss only once the
// directory itself is flushed.
bool sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

core::Result<void> write_secret_file(const std::filesystem::path& path,
                                     const core::SecretKey& secret) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  // A temporary file left by an earlier run that was killed holds nothing anyone relies on.
  ::unlink(temporary.c_str());
  // O_EXCL refuses a file or symbolic link that appeared at this name since the unlink, and giving
  // the mode at creation leaves no moment when other users could open the file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(file_error("Cannot create", temporary));
  WipedText line{core::to_hex(secret) + "\n"};
  const bool written = write_all(fd, line.text) && ::fsync(fd) == 0;
  // The close may set errno itself, so the reason of a failed write or flush is kept across it.
  const int saved_errno = errno;
  ::close(fd);
  if (!written) {
    errno = saved_errno;
    const core::CoreError error = file_error("Cannot write", temporary);
    ::unlink(temporary.c_str());
    return core::fail(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const core::CoreError error = file_error("Cannot move the secret file into place at", path);
    ::unlink(temporary.c_str());
    return core::fail(error);
  }
  // A bare name such as miner.secret has an empty parent path; its directory is the current one.
  // On failure here the file is already in place, and a later load reads it.
  if (!sync_directory(path.parent_path().empty() ? "." : path.parent_path())) {
    return core::fail(file_error("Cannot flush the directory of", path));
  }
  return {};
}

}  // namespace

core::Result<core::SecretKey> parse_secret_text(std::string_view text) {
  if (const auto marker = text.find(kKeyPrintoutMarker); marker != std::string_view::npos) {
    text.remove_prefix(marker + kKeyPrintoutMarker.size());
    // Only the rest of the marker's line counts; text on later lines of the printout would spoil
    // the length check.
    if (const auto end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
  }
  WipedText digits;
  // Room for the whole text up front keeps push_back from reallocating, which would free a buffer
  // of digits without wiping it.
  digits.text.reserve(text.size());
  for (char c : text) {
    if (!is_space(c)) digits.text.push_back(c);
  }
  std::string_view hex = digits.text;
  // White space is gone by now, so the prefix is found even after leading blanks: 66 characters
  // with 0x leave 64.
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  const core::CoreError refused = core::CoreError::serialization_error(
      "a secret key is 64 hex digits, alone or as `rezevav key generate` prints it");
  if (hex.size() != 64) return core::fail(refused);
  auto bytes = core::decode_hex(hex);
  if (!bytes) return core::fail(refused);
  core::SecretKey secret{};
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return secret;
}

core::Result<core::SecretKey> read_secret_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) {
    return core::fail(core::CoreError::storage_error(
        fmt::format("Cannot read {}: {}", path.string(), error.message())));
  }
  if (size > kMaxSecretFileBytes) {
    return core::fail(core::CoreError::storage_error(
        fmt::format("{} is {} bytes, too large for a secret file", path.string(), size)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(file_error("Cannot open", path));
  WipedText content;
  content.text.resize(static_cast<std::size_t>(size));
  in.read(content.text.data(), static_cast<std::streamsize>(content.text.size()));
  // A file that shrank after its size was taken ends here. An empty one passes, with zero bytes
  // wanted and read, and the parser refuses it for having no digits.
  if (in.gcount() != static_cast<std::streamsize>(content.text.size())) {
    return core::fail(
        core::CoreError::storage_error(fmt::format("Cannot read {}: short read", path.string())));
  }
  auto secret = parse_secret_text(content.text);
  if (!secret) {
    return core::fail(core::CoreError::serialization_error(
        fmt::format("{}: {}", path.string(), secret.error().message())));
  }
  return secret;
}

core::Address account_of_secret(const core::SecretKey& secret) {
  return core::address_from_public_key(core::public_key_from_secret(secret));
}

core::Result<core::Keypair> load_or_create_secret_file(
    const std::filesystem::path& path, const std::optional<core::SecretKey>& wanted) {
  core::Keypair pair;
  if (std::filesystem::exists(path)) {
    auto secret = read_secret_file(path);
    if (!secret) return core::fail(secret.error());
    pair.secret = *secret;
    OPENSSL_cleanse(secret->data(), secret->size());
    pair.public_key = core::public_key_from_secret(pair.secret);
    // CRYPTO_memcmp takes the same time wherever the keys differ.
    if (wanted && CRYPTO_memcmp(wanted->data(), pair.secret.data(), pair.secret.size()) != 0) {
      OPENSSL_cleanse(pair.secret.data(), pair.secret.size());
      return core::fail(core::CoreError::invalid_address(
          fmt::format("{} already holds the key of another miner", path.string())));
    }
    return pair;
  }
  if (wanted) {
    pair.secret = *wanted;
    pair.public_key = core::public_key_from_secret(pair.secret);
  } else {
    pair = core::generate_keypair();
  }
  // The pair goes back to the caller only once its secret is written, so a fresh key is not put to
  // use and then lost.
  if (auto written = write_secret_file(path, pair.secret); !written) {
    OPENSSL_cleanse(pair.secret.data(), pair.secret.size());
    return core::fail(written.error());
  }
  return pair;
}

}  // namespace orvane::tools
