// The SHA-256 context calls are marked deprecated in OpenSSL 3 in favour of the provider
// interface, but remain part of it; the checksum below needs the hash in two runs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "node/runtime/snapshot_file.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/codec/record_codec.h"
#include "core/codec/utf8.h"
#include "core/crypto/sha256.h"
#include "core/base/try.h"
#include "node/runtime/detail/recipient_reader.h"
#include "node/runtime/detail/replacing_file.h"
#include "node/runtime/detail/snapshot_codec.h"
#include "node/runtime/snapshot_pages.h"

namespace orvane::node {

namespace {

using SnapshotInfo = core::RecordInfo<ChainSnapshot>;

// The size and the bytes of the record with `signature` in the signature's place, the ledger
// fields included when the version carries them.
std::uint64_t size_with(const ChainSnapshot& s, const core::Bytes& signature) {
  std::uint64_t size = core::FieldCodec::size(SnapshotInfo::fields_with_signature(s, signature));
  if (s.carries_ledgers()) size += core::FieldCodec::size(SnapshotInfo::ledger_fields(s));
  return size;
}

void write_with(core::Writer& w, const ChainSnapshot& s, const core::Bytes& signature) {
  core::FieldCodec::write(w, SnapshotInfo::fields_with_signature(s, signature));
  if (s.carries_ledgers()) core::FieldCodec::write(w, SnapshotInfo::ledger_fields(s));
}

}  // namespace

void ChainSnapshot::encode(core::Writer& w) const { write_with(w, *this, signature); }

std::uint64_t ChainSnapshot::encoded_size() const { return size_with(*this, signature); }

core::DecodeResult<ChainSnapshot> ChainSnapshot::decode(core::Reader& r) {
  ChainSnapshot s;
  if (auto read = core::FieldCodec::read_all(r, SnapshotInfo::fields(s)); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (s.carries_ledgers()) {
    if (auto read = core::FieldCodec::read_all(r, SnapshotInfo::ledger_fields(s)); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return s;
}

void prefer_large_pages(const void* data, std::size_t bytes) {
  constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;
  if (bytes < kLargeBuffer) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t start = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + bytes) & ~(page - 1);
  // The first whole page as a step from the buffer's own pointer, not a pointer made of a number.
  auto* first = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data)) + (start - begin);
  // Only advice: a kernel without huge pages, or one that refuses, leaves the buffer as it was.
  if (end > start) (void)::madvise(first, end - start, MADV_HUGEPAGE);
}

core::Bytes ChainSnapshot::signing_bytes() const {
  const core::Bytes no_signature;
  core::Bytes out;
  out.reserve(static_cast<std::size_t>(size_with(*this, no_signature)));
  prefer_large_pages(out.data(), out.capacity());
  core::Writer w(out);
  write_with(w, *this, no_signature);
  return out;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<core::Keypair> snapshot_key_from_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view key = *text;
  while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
  while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
  while (key.starts_with("0x")) key.remove_prefix(2);
  auto seed = core::decode_hex(key);  // odd length and stray characters both fail here
  if (!seed || seed->size() < 32) return std::nullopt;
  auto pair = core::keypair_from_seed(core::ByteSpan(seed->data(), 32));
  std::fill(seed->begin(), seed->end(), 0);
  return pair;
}

void sign_snapshot(ChainSnapshot& snapshot, const core::SecretKey& secret) {
  const core::Signature signature = core::sign_message(secret, snapshot.signing_bytes());
  snapshot.signature.assign(signature.begin(), signature.end());
}

SnapshotSignatureStatus verify_snapshot_signature(const ChainSnapshot& snapshot,
                                                  const std::optional<core::PublicKey>& key) {
  if (!key) return SnapshotSignatureStatus::NoKey;
  if (snapshot.signature.size() != core::Signature{}.size())
    return SnapshotSignatureStatus::Invalid;
  core::Signature signature{};
  std::copy(snapshot.signature.begin(), snapshot.signature.end(), signature.begin());
  return core::verify_signature(*key, snapshot.signing_bytes(), signature)
             ? SnapshotSignatureStatus::Valid
             : SnapshotSignatureStatus::Invalid;
}

core::Bytes encode_snapshot_file(const ChainSnapshot& snapshot) {
  core::Bytes out;
  out.reserve(kSnapshotChecksumBytes + static_cast<std::size_t>(snapshot.encoded_size()));
  prefer_large_pages(out.data(), out.capacity());
  out.resize(kSnapshotChecksumBytes);
  core::Writer w(out);
  snapshot.encode(w);
  const core::Hash checksum = core::sha256(core::ByteSpan(out).subspan(kSnapshotChecksumBytes));
  std::copy(checksum.bytes.begin(), checksum.bytes.end(), out.begin());
  return out;
}

namespace {

void put_u64_at(core::Bytes& out, std::size_t at, std::uint64_t value) {
  detail::put_le(out.data() + at, value);
}

[[noreturn]] void checksum_fatal() {
  std::fprintf(stderr, "fatal: libcrypto SHA-256 failed\n");
  std::abort();
}

// A SHA-256 whose first run is hashed on a thread of its own while the caller goes on with other
// work on other bytes (signing the body, reading it), and whose rest, if any, follows once that
// work is done.
class OverlappedChecksum {
 public:
  explicit OverlappedChecksum(core::ByteSpan before_signature) : before_(before_signature) {
    if (SHA256_Init(&ctx_) != 1) checksum_fatal();
    try {
      thread_ = std::thread([this] { hash_before(); });
    } catch (const std::system_error&) {
      hash_before();  // no thread to be had: the same hash, after the signature rather than beside it
    }
  }
  OverlappedChecksum(const OverlappedChecksum&) = delete;
  OverlappedChecksum& operator=(const OverlappedChecksum&) = delete;
  ~OverlappedChecksum() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the run before the signature; the body may change after it only from here on.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  core::Hash finish(core::ByteSpan rest) {
    join();
    core::Hash out;
    if (SHA256_Update(&ctx_, rest.data(), rest.size()) != 1 ||
        SHA256_Final(out.bytes.data(), &ctx_) != 1) {
      checksum_fatal();
    }
    return out;
  }

 private:
  void hash_before() {
    if (SHA256_Update(&ctx_, before_.data(), before_.size()) != 1) checksum_fatal();
  }

  core::ByteSpan before_;
  SHA256_CTX ctx_;
  std::thread thread_;
};

}  // namespace

core::Bytes encode_snapshot_file(const ChainSnapshot& s, const storage::UtxoMap& outputs,
                                 const core::SecretKey* secret, std::uint64_t* outputs_written) {
  using core::FieldCodec;
  std::uint64_t count = 0;
  std::uint64_t list_size = core::encoded_size::kCount;
  for (const auto& [outpoint, entry] : outputs) {
    if (entry.spent) continue;
    ++count;
    list_size += detail::output_size(entry);
  }
  if (outputs_written) *outputs_written = count;
  const core::Bytes& written_signature = secret ? core::Bytes{} : s.signature;
  std::uint64_t size = kSnapshotChecksumBytes +
                       FieldCodec::size(SnapshotInfo::fields_before_outputs(s)) + list_size +
                       FieldCodec::size(SnapshotInfo::fields_before_signature(s)) +
                       FieldCodec::size(written_signature) +
                       FieldCodec::size(SnapshotInfo::fields_after_signature(s));
  if (s.carries_ledgers()) size += FieldCodec::size(SnapshotInfo::ledger_fields(s));
  const std::size_t signature_bytes = secret ? core::Signature{}.size() : 0;

  core::Bytes out;
  out.reserve(static_cast<std::size_t>(size) + signature_bytes);
  prefer_large_pages(out.data(), out.capacity());
  out.resize(kSnapshotChecksumBytes);
  core::Writer w(out);
  FieldCodec::write(w, SnapshotInfo::fields_before_outputs(s));
  w.count(count);
  // The list goes into room of its exact size, entry after entry, rather than field by field
  // through the writer's appends.
  const std::size_t list_at = out.size();
  out.resize(list_at + static_cast<std::size_t>(list_size - core::encoded_size::kCount));
  std::uint8_t* at = out.data() + list_at;
  for (const auto& [outpoint, entry] : outputs) {
    if (!entry.spent) at = detail::put_output(at, entry);
  }
  if (at != out.data() + out.size()) std::abort();  // the sizes above and the writes disagree
  FieldCodec::write(w, SnapshotInfo::fields_before_signature(s));
  const std::size_t signature_at = out.size();
  FieldCodec::write(w, written_signature);
  FieldCodec::write(w, SnapshotInfo::fields_after_signature(s));
  if (s.carries_ledgers()) FieldCodec::write(w, SnapshotInfo::ledger_fields(s));
  const core::ByteSpan body = core::ByteSpan(out).subspan(kSnapshotChecksumBytes);
  core::Hash checksum;
  if (secret) {
    // The body as written is the signing form (an empty signature); the signature then goes into
    // its place, moving only the few fields after it. The run before the signature is hashed
    // while the signature is made: the signing hashes the whole body twice, and neither needs
    // the other.
    OverlappedChecksum overlapped(body.first(signature_at - kSnapshotChecksumBytes));
    const core::Signature signature = core::sign_message(*secret, body);
    overlapped.join();
    put_u64_at(out, signature_at, signature.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(signature_at + core::encoded_size::kCount),
               signature.begin(), signature.end());
    checksum = overlapped.finish(core::ByteSpan(out).subspan(signature_at));
  } else {
    checksum = core::sha256(body);
  }
  std::copy(checksum.bytes.begin(), checksum.bytes.end(), out.begin());
  return out;
}

namespace {

// The size of a file; its body when the size holds.
core::Result<core::ByteSpan> sized_body(core::ByteSpan bytes) {
  using core::CoreError;
  if (bytes.size() > kMaxSnapshotFileBytes) {
    return core::fail(
        CoreError::serialization_error(fmt::format("snapshot too large ({} bytes)", bytes.size())));
  }
  if (bytes.size() < kSnapshotChecksumBytes) {
    return core::fail(CoreError::serialization_error("snapshot truncated (missing checksum)"));
  }
  return bytes.subspan(kSnapshotChecksumBytes);
}

core::Result<void> check_checksum(core::ByteSpan bytes, const core::Hash& checksum) {
  if (!std::equal(checksum.bytes.begin(), checksum.bytes.end(), bytes.begin())) {
    return core::fail(core::CoreError::serialization_error(
        "snapshot checksum mismatch (corrupted or tampered file)"));
  }
  return {};
}

// The size and the checksum of a file; its body when both hold.
core::Result<core::ByteSpan> checked_body(core::ByteSpan bytes) {
  ORVANE_TRY_ASSIGN(body, sized_body(bytes));
  ORVANE_TRY(check_checksum(bytes, core::sha256(body)));
  return body;
}

// The version and height checks that follow the body's decoding.
core::Result<void> check_version_and_height(const ChainSnapshot& snapshot) {
  using core::CoreError;
  if (!snapshot_version_supported(snapshot.version)) {
    return core::fail(CoreError::serialization_error(
        fmt::format("unsupported snapshot version {}", snapshot.version)));
  }
  if (snapshot.height == 0) {
    return core::fail(CoreError::serialization_error("snapshot height must be non-zero"));
  }
  return {};
}

core::CoreError decode_failure(const core::DecodeError& error) {
  return core::CoreError::serialization_error(error.text);
}

}  // namespace

core::Result<ChainSnapshot> decode_snapshot_file(core::ByteSpan bytes) {
  auto body = checked_body(bytes);
  if (!body) return core::fail(body.error());
  auto snapshot = core::from_bytes_plain<ChainSnapshot>(*body);
  if (!snapshot) return core::fail(decode_failure(snapshot.error()));
  if (auto checked = check_version_and_height(*snapshot); !checked)
    return core::fail(checked.error());
  return std::move(*snapshot);
}

namespace {

// The fewest bytes one output of the list takes: hash, index, amount, an empty recipient text,
// empty lock data and the flag.
constexpr std::size_t kLeastOutputBytes = 32 + 4 + 16 + 8 + 8 + 1;

// One recipient text, failing exactly as Reader::text does; a text an earlier output named is
// known valid, so only a new one is checked for UTF-8.
core::DecodeResult<std::string_view> read_recipient_text(core::Reader& r,
                                                         const detail::RecipientReader& known) {
  const core::Reader at_text = r;
  auto length = r.u64();
  if (!length) return std::unexpected(length.error());
  if (*length > r.remaining()) return std::unexpected(core::empty_eof_error());
  auto bytes = r.take(*length);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (known.known(text) == nullptr && core::check_utf8(text)) {
    core::Reader again = at_text;  // the text's own failure, worded by the reader
    auto failed = again.text();
    return std::unexpected(failed ? core::DecodeError{"string is not valid utf8"} : failed.error());
  }
  return text;
}

}  // namespace

// The output list as SnapshotUtxo records would read it (the same fields in the same order, the
// same failures), each into a chain-state entry: no text is copied, and each recipient is parsed
// once. A text that is no address is noted, and the list is read on to its end, so that the
// structure decides the failure first, as it does for the record.
core::Result<void> SnapshotFileRead::read_outputs(core::Reader& r) {
  SnapshotFileRead& read = *this;
  auto count = r.count();
  if (!count) return core::fail(decode_failure(count.error()));
  read.output_count_ = *count;
  read.outputs_.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(*count, r.remaining() / kLeastOutputBytes)));
  prefer_large_pages(read.outputs_.data(), read.outputs_.capacity() * sizeof(core::UtxoEntry));
  detail::RecipientReader recipients;
  for (std::uint64_t i = 0; i < *count; ++i) {
    core::UtxoEntry entry;
    core::FieldStatus status = core::FieldCodec::read(r, entry.tx_hash);
    if (status) status = core::FieldCodec::read(r, entry.output_index);
    if (status) status = core::FieldCodec::read(r, entry.amount.value);
    if (!status) return core::fail(decode_failure(status.error()));
    auto text = read_recipient_text(r, recipients);
    if (!text) return core::fail(decode_failure(text.error()));
    status = core::FieldCodec::read(r, entry.lock_data);
    if (status) status = core::FieldCodec::read(r, entry.is_shielded);
    if (!status) return core::fail(decode_failure(status.error()));
    if (read.refused_recipient_) continue;
    auto recipient = recipients.read(*text);
    if (!recipient) {
      read.refused_recipient_.emplace(std::string(*text), recipient.error());
      continue;
    }
    entry.recipient = *recipient;
    read.outputs_.push_back(std::move(entry));
  }
  return {};
}

core::Result<SnapshotFileRead> read_snapshot_for_import(core::Bytes file) {
  using core::FieldCodec;
  SnapshotFileRead read;
  read.file_ = std::move(file);
  ORVANE_TRY_ASSIGN(body, sized_body(read.file_));
  ChainSnapshot& s = read.record_;
  const auto read_record = [&]() -> core::Result<void> {
    core::Reader r(body);
    auto fields = [&r](auto&& group) -> core::Result<void> {
      if (auto status = FieldCodec::read_all(r, group); !status)
        return core::fail(decode_failure(status.error()));
      return {};
    };
    ORVANE_TRY(fields(SnapshotInfo::fields_before_outputs(s)));
    ORVANE_TRY(read.read_outputs(r));
    ORVANE_TRY(fields(SnapshotInfo::fields_before_signature(s)));
    read.signature_at_ = r.position();
    ORVANE_TRY(fields(std::tie(s.signature)));
    ORVANE_TRY(fields(SnapshotInfo::fields_after_signature(s)));
    if (s.carries_ledgers()) ORVANE_TRY(fields(SnapshotInfo::ledger_fields(s)));
    read.record_end_ = r.position();
    return {};
  };
  // The checksum is hashed beside the reading rather than before it: the reader takes hostile
  // bytes in any case (a checksum is no proof of origin), and what it read counts only once the
  // checksum holds, so a file is refused for the first check it fails, in the same order.
  core::Result<void> record;
  {
    OverlappedChecksum checksum(body);
    record = read_record();
    ORVANE_TRY(check_checksum(read.file_, checksum.finish({})));
  }
  ORVANE_TRY(record);
  ORVANE_TRY(check_version_and_height(s));
  return read;
}

core::ByteSpan SnapshotFileRead::record_bytes() const {
  return core::ByteSpan(file_).subspan(kSnapshotChecksumBytes, record_end_);
}

SnapshotSignatureStatus SnapshotFileRead::verify_signature(
    const std::optional<core::PublicKey>& key) {
  if (!key) return SnapshotSignatureStatus::NoKey;
  core::Signature signature{};
  if (record_.signature.size() != signature.size()) return SnapshotSignatureStatus::Invalid;
  std::copy(record_.signature.begin(), record_.signature.end(), signature.begin());

  // What is signed is the record with an empty signature: the bytes before the signature's length,
  // a zero length, and the bytes after the signature. The smaller side of the two moves over the
  // signature to make them one run, and moves back after the check.
  std::uint8_t* record = file_.data() + kSnapshotChecksumBytes;
  constexpr std::size_t kField = core::encoded_size::kCount + signature.size();
  std::array<std::uint8_t, kField> field;
  std::copy_n(record + signature_at_, kField, field.begin());
  const std::size_t before = signature_at_;
  const std::size_t after = record_end_ - signature_at_ - kField;
  const std::size_t signed_size = record_end_ - signature.size();
  bool valid = false;
  if (after <= before) {
    std::memmove(record + before + core::encoded_size::kCount, record + before + kField, after);
    std::fill_n(record + before, core::encoded_size::kCount, 0);
    valid = core::verify_signature(*key, core::ByteSpan(record, signed_size), signature);
    std::memmove(record + before + kField, record + before + core::encoded_size::kCount, after);
  } else {
    std::memmove(record + signature.size(), record, before);
    std::fill_n(record + before + signature.size(), core::encoded_size::kCount, 0);
    valid = core::verify_signature(*key, core::ByteSpan(record + signature.size(), signed_size),
                                   signature);
    std::memmove(record, record + signature.size(), before);
  }
  std::copy(field.begin(), field.end(), record + signature_at_);
  return valid ? SnapshotSignatureStatus::Valid : SnapshotSignatureStatus::Invalid;
}

core::Result<ChainSnapshot> read_snapshot_file(const std::filesystem::path& path) {
  ORVANE_TRY_ASSIGN(bytes, read_snapshot_file_bytes(path));
  return decode_snapshot_file(bytes);
}

core::Result<core::Bytes> read_snapshot_file_bytes(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return core::fail(core::CoreError::storage_error(error.message()));
  if (size > kMaxSnapshotFileBytes) {
    return core::fail(
        core::CoreError::serialization_error(fmt::format("snapshot too large ({} bytes)", size)));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(detail::os_error(errno));
  core::Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  prefer_large_pages(bytes.data(), bytes.capacity());
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int read_error = errno;
      ::close(fd);
      return core::fail(detail::os_error(read_error));
    }
    if (n == 0) break;  // the file shrank under us: decode what is there, the checksum decides
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

std::string short_hash_hex(const core::Hash& hash) {
  return core::to_hex(core::ByteSpan(hash.bytes).first(8));
}

}  // namespace orvane::node
