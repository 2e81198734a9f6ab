// Writing snapshot files: whole ones from memory, and the export's, streamed as they are encoded.
//
// The SHA-256 context calls are marked deprecated in OpenSSL 3 in favour of the provider
// interface, but remain part of it; the checksum is hashed piece by piece as the file is written
// or read back.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/try.h"
#include "core/crypto/streamed_signer.h"
#include "node/runtime/detail/replacing_file.h"
#include "node/runtime/detail/snapshot_codec.h"
#include "node/runtime/detail/streamed_snapshot.h"
#include "node/runtime/snapshot_file.h"

namespace orvane::node {

namespace {

using SnapshotInfo = core::RecordInfo<ChainSnapshot>;

[[noreturn]] void checksum_fatal() {
  std::fprintf(stderr, "fatal: libcrypto SHA-256 failed\n");
  std::abort();
}

[[noreturn]] void pass_tag_fatal() {
  std::fprintf(stderr, "fatal: libcrypto Poly1305 failed\n");
  std::abort();
}

struct Sha256 {
  SHA256_CTX ctx;
  Sha256() {
    if (SHA256_Init(&ctx) != 1) checksum_fatal();
  }
  void add(core::ByteSpan bytes) {
    if (SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1) checksum_fatal();
  }
  // The digest of what was added so far; the hash itself stays open.
  core::Hash digest() const {
    SHA256_CTX copy = ctx;
    core::Hash out;
    if (SHA256_Final(out.bytes.data(), &copy) != 1) checksum_fatal();
    return out;
  }
};

// The tag of one signing pass: Poly1305 under a key drawn for one export, which never leaves it.
// Two runs of the same length that differ get the same tag with a chance below 2^-80, whatever
// the runs, as long as whoever chose them does not know the key; the tag costs a fraction of a
// SHA-256 of the same bytes, which is what matters while it shares the cores with the signer's
// hash, the one the export waits on.
class PassTag {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using Tag = std::array<std::uint8_t, 16>;

  static Key fresh_key() {
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) pass_tag_fatal();
    return key;
  }

  explicit PassTag(const Key& key) {
    mac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_POLY1305, nullptr);
    ctx_ = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, key.data(), key.size(), nullptr) != 1)
      pass_tag_fatal();
  }
  ~PassTag() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  PassTag(const PassTag&) = delete;
  PassTag& operator=(const PassTag&) = delete;

  void add(core::ByteSpan bytes) {
    if (EVP_MAC_update(ctx_, bytes.data(), bytes.size()) != 1) pass_tag_fatal();
  }
  Tag finish() {
    Tag tag;
    std::size_t written = 0;
    if (EVP_MAC_final(ctx_, tag.data(), &written, tag.size()) != 1 || written != tag.size())
      pass_tag_fatal();
    return tag;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

// A field as FieldCodec writes it. A byte string goes as its length and its own bytes, and a hash
// as its 32 bytes, which is what FieldCodec writes for them, without a copy through the scratch
// buffer: the large parts of a snapshot (contracts, the maps) are byte strings.
template <class Field>
void stream_field(core::ChunkRelay& out, core::Bytes& scratch, const Field& field) {
  if constexpr (std::is_same_v<Field, core::Bytes>) {
    detail::put_le(out.room(core::encoded_size::kCount), static_cast<std::uint64_t>(field.size()));
    out.put(field);
  } else if constexpr (std::is_same_v<Field, core::Hash>) {
    out.put(field.bytes);  // 32 bytes raw
  } else {
    scratch.clear();
    core::Writer w(scratch);
    core::FieldCodec::write(w, field);
    out.put(scratch);
  }
}

template <class Fields>
void stream_fields(core::ChunkRelay& out, core::Bytes& scratch, const Fields& fields) {
  std::apply([&](const auto&... field) { (stream_field(out, scratch, field), ...); }, fields);
}

// Calls `visit` with each unspent entry, in map order. The walk from node to node waits on memory
// for each next node, whose address is in the one before; what the visit reads of an entry is asked
// for a few nodes ahead, so that only the walk itself waits.
template <class Visit>
void for_each_unspent(const storage::UtxoMap& outputs, Visit visit) {
  constexpr int kAhead = 8;
  auto ahead = outputs.begin();
  for (int i = 0; i < kAhead && ahead != outputs.end(); ++i) ++ahead;
  for (auto at = outputs.begin(); at != outputs.end(); ++at) {
    if (ahead != outputs.end()) {
      const char* entry = reinterpret_cast<const char*>(&ahead->second);
      for (std::size_t line = 0; line < sizeof(core::UtxoEntry); line += 64)
        __builtin_prefetch(entry + line);
      ++ahead;
    }
    if (!at->second.spent) visit(at->second);
  }
}

// The number of unspent entries. A walk in map order waits on memory for each next node, whose
// address is in the one before, and its branches on what it loads keep the processor from asking
// for much ahead; the count needs no order. So a large map's tree is cut into subtrees, each walked
// depth first from a stack of its own, the walks taking one node each in turn: a node's children
// are asked for from memory as they are put on its walk's stack, and a round of the other walks
// goes by before they are read. This reads the tree nodes of the standard library in use
// (libstdc++'s red-black tree); elsewhere the map is walked.
std::uint64_t count_unspent(const storage::UtxoMap& outputs) {
#if defined(__GLIBCXX__)
  constexpr std::size_t kCutMinimum = 4'096;
  constexpr int kCutDepth = 5;  // up to 32 walks side by side
  if (outputs.size() >= kCutMinimum) {
    using Node = std::_Rb_tree_node_base;
    using Iterator = storage::UtxoMap::const_iterator;
    const auto entry_of = [](const Node* node) -> const core::UtxoEntry& {
      return Iterator(node)->second;
    };
    const auto ask_for = [&](const Node* node) {
      __builtin_prefetch(node);
      __builtin_prefetch(&entry_of(node).spent);
    };
    std::vector<std::vector<const Node*>> walks;
    std::uint64_t count = 0;
    std::size_t visited = 0;
    const auto visit = [&](const Node* node) {
      ++visited;
      count += entry_of(node).spent ? 0 : 1;
    };
    const auto cut = [&](const auto& self, const Node* node, int depth) -> void {
      if (node == nullptr) return;
      if (depth == kCutDepth) {
        ask_for(node);
        walks.push_back({node});
        return;
      }
      visit(node);
      self(self, node->_M_left, depth + 1);
      self(self, node->_M_right, depth + 1);
    };
    // The root is the parent of the tree's header, which end() points at.
    cut(cut, outputs.end()._M_node->_M_parent, 0);
    while (!walks.empty()) {
      for (std::size_t i = 0; i < walks.size();) {
        std::vector<const Node*>& walk = walks[i];
        if (walk.empty()) {
          std::swap(walk, walks.back());
          walks.pop_back();
          continue;
        }
        const Node* node = walk.back();
        walk.pop_back();
        visit(node);
        for (const Node* child : {node->_M_left, node->_M_right}) {
          if (child == nullptr) continue;
          ask_for(child);
          walk.push_back(child);
        }
        ++i;
      }
    }
    if (visited == outputs.size()) return count;
    // Not the tree the map says it holds: left to the walk below.
  }
#endif
  std::uint64_t count = 0;
  for (const auto& [outpoint, entry] : outputs) count += entry.spent ? 0 : 1;
  return count;
}

// The unspent entries of the map as the record's output list, `count` being their number.
void stream_outputs(core::ChunkRelay& out, core::Bytes& scratch, const storage::UtxoMap& outputs,
                    std::uint64_t count) {
  detail::put_le(out.room(core::encoded_size::kCount), count);
  for_each_unspent(outputs, [&](const core::UtxoEntry& entry) {
    const auto size = static_cast<std::size_t>(detail::output_size(entry));
    if (size <= core::ChunkRelay::kChunkBytes) {
      detail::put_output(out.room(size), entry);
    } else {  // lock data larger than a chunk
      scratch.resize(size);
      detail::put_output(scratch.data(), entry);
      out.put(scratch);
    }
  });
}

core::CoreError changed_while_signed() {
  return core::CoreError::storage_error("the snapshot changed while it was signed");
}

}  // namespace

namespace detail {

core::Result<std::uint64_t> write_streamed_snapshot(const std::filesystem::path& path,
                                                    const SnapshotBodySource& body,
                                                    const core::SecretKey* secret) {
  ORVANE_TRY_ASSIGN(file, ReplacingFile::create(path));
  constexpr std::array<std::uint8_t, kSnapshotChecksumBytes> kChecksumPlace{};
  file.append(kChecksumPlace);
  Sha256 checksum;
  const auto to_file = [&](core::ByteSpan piece) {
    checksum.add(piece);
    file.append(piece);
  };

  if (secret == nullptr) {
    core::ChunkRelay relay({to_file});
    body.before_signature(relay);
    body.from_signature(relay, std::nullopt);
    relay.finish();
  } else {
    // First pass: the signing form (the body with an empty signature) to the signer and to its
    // tag, and what comes before the signature's field to the file.
    core::StreamedSigner signer(*secret);
    PassTag::Key key = PassTag::fresh_key();
    PassTag first_tag(key);
    PassTag second_tag(key);
    OPENSSL_cleanse(key.data(), key.size());
    bool before_signature = true;
    {
      // The file's writes have a reader of their own: beside the tag they would hold up the
      // stream whenever the disk is slow to take them, and the signer's hash is to be the one the
      // stream waits on.
      core::ChunkRelay relay({[&](core::ByteSpan piece) { signer.first(piece); },
                              [&](core::ByteSpan piece) { first_tag.add(piece); },
                              [&](core::ByteSpan piece) {
                                if (before_signature) file.append(piece);
                              }});
      body.before_signature(relay);
      relay.drain();
      before_signature = false;
      body.from_signature(relay, core::ByteSpan{});
      relay.finish();
    }
    if (file.failed()) return file.commit();
    // While the second pass runs, what the first wrote goes to disk.
    file.sync_beside();
    // Second pass: the same bytes to the signer behind the outcome of the first, the run before
    // the signature read back from the file rather than encoded again. The checksum is hashed
    // over that run as the file holds it, so the first pass has one hash fewer beside the signer.
    const std::uint64_t end = file.appended();
    std::uint64_t unchecksummed = end - kSnapshotChecksumBytes;
    {
      core::ChunkRelay relay({[&](core::ByteSpan piece) { signer.second(piece); },
                              [&](core::ByteSpan piece) { second_tag.add(piece); },
                              [&](core::ByteSpan piece) {
                                const auto n = static_cast<std::size_t>(
                                    std::min<std::uint64_t>(unchecksummed, piece.size()));
                                checksum.add(piece.first(n));
                                unchecksummed -= n;
                              }});
      for (std::uint64_t at = kSnapshotChecksumBytes; at < end;) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(end - at, core::ChunkRelay::kChunkBytes));
        if (!file.read_at(at, std::span(relay.room(n), n))) {
          return file.failed() ? file.commit() : core::fail(changed_while_signed());
        }
        at += n;
      }
      body.from_signature(relay, core::ByteSpan{});
      relay.finish();
    }
    // A signature over other bytes than those its nonce was drawn from gives the key away to whoever
    // sees both; the file could have been changed by another hand in between, the source could say
    // otherwise the second time. The signature is made only where the two passes agree.
    if (first_tag.finish() != second_tag.finish()) return core::fail(changed_while_signed());
    const std::optional<core::Signature> signature = signer.finish();
    if (!signature) return core::fail(changed_while_signed());
    // The signature's field and everything after it, after the signature.
    core::ChunkRelay relay({to_file}, /*threaded=*/false);
    body.from_signature(relay, core::ByteSpan(*signature));
    relay.finish();
  }
  const core::Hash digest = checksum.digest();
  file.write_at(0, digest.bytes);
  return file.commit();
}

}  // namespace detail

core::Result<std::uint64_t> write_snapshot_file(const ChainSnapshot& s,
                                                const storage::UtxoMap& outputs,
                                                const core::SecretKey* secret,
                                                const std::filesystem::path& path,
                                                std::uint64_t* outputs_written) {
  const std::uint64_t count = count_unspent(outputs);
  if (outputs_written) *outputs_written = count;
  core::Bytes scratch;
  const detail::SnapshotBodySource body{
      [&](core::ChunkRelay& out) {
        stream_fields(out, scratch, SnapshotInfo::fields_before_outputs(s));
        stream_outputs(out, scratch, outputs, count);
        stream_fields(out, scratch, SnapshotInfo::fields_before_signature(s));
      },
      [&](core::ChunkRelay& out, std::optional<core::ByteSpan> signature) {
        if (signature) {
          detail::put_le(out.room(core::encoded_size::kCount),
                         static_cast<std::uint64_t>(signature->size()));
          out.put(*signature);
        } else {
          stream_field(out, scratch, s.signature);
        }
        stream_fields(out, scratch, SnapshotInfo::fields_after_signature(s));
        if (s.carries_ledgers()) stream_fields(out, scratch, SnapshotInfo::ledger_fields(s));
      }};
  return detail::write_streamed_snapshot(path, body, secret);
}

core::Result<std::uint64_t> write_snapshot_file(const ChainSnapshot& snapshot,
                                                const std::filesystem::path& path) {
  return write_snapshot_file(encode_snapshot_file(snapshot), path);
}

core::Result<std::uint64_t> write_snapshot_file(core::ByteSpan bytes,
                                                const std::filesystem::path& path) {
  ORVANE_TRY_ASSIGN(file, detail::ReplacingFile::create(path));
  file.append(bytes);
  return file.commit();
}

}  // namespace orvane::node
