/*
 * Drives the RPC methods that take transactions and blocks from outside, mostly by sending JSON
 * parameter text through `call` and comparing the whole reply. A test builds a record, signs or
 * spoils it, turns it into hex, submits it, and then looks at the pending queue held by RpcState.
 * The refusal tables follow the order of the handler's checks, so a row with several faults shows
 * which check answers first. The last two tests leave the RPC layer out and feed RpcBlockQueue
 * directly with a counting check, to tell a fresh verdict from a remembered one.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "fixtures/chain.h"
#include "fixtures/transactions.h"
#include "inline_support.h"
#include "rpc/methods/signing.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;
using fixtures::test_key;

constexpr std::string_view kEof = "io error: unexpected end of file";

// Starts from a complete signed transfer and only drops the signature, so every other field stays
// filled in and signing it again with key 1 gives a transaction that can be submitted.
core::Transaction unsigned_transfer() {
  core::Transaction tx = fixtures::signed_transfer(
      test_key(1), {fixtures::filled_hash(0x31), 2, {}}, account(2), core::Amount{5});
  tx.signature.reset();
  return tx;
}

std::string hex_of(const core::Transaction& tx) { return core::to_hex(tx.to_bytes()); }
std::string in_quotes(std::string_view text) {
  std::string quoted = "\"";
  quoted.append(text).append("\"");
  return quoted;
}

// Signs the signing hash, not the serialized bytes, because that is what a client holds before the
// signature exists. The hex carries no `0x`.
std::string signature_hex(const core::Transaction& tx, const fixtures::TestKey& key) {
  return core::to_hex(core::sign_message(key.keypair.secret, tx.signing_hash().bytes));
}
std::string pubkey_hex(const fixtures::TestKey& key) { return core::to_hex(key.public_key()); }

TEST(SubmitTx, QueuesASignedTransactionAndANodeExemptKind) {
  // The state is const throughout these tests, yet calls still fill its queues and the take
  // methods still empty them.
  const RpcState state;
  const auto tx = fixtures::signed_by(unsigned_transfer(), test_key(1));
  // The extra parameter 5 after the hex changes nothing: the call still answers true.
  EXPECT_EQ(call(state, "orv_submitTx", "[" + in_quotes(hex_of(tx)) + ", 5]"), ok("true"));
  // A coinbase passes the sender proof without a signature.
  const auto coinbase = fixtures::coinbase_for(3, account(1), fixtures::kFixedNow);
  // The stray byte `ff` after the coinbase does not make the call fail, and the queued transaction
  // below equals the coinbase without it.
  EXPECT_EQ(
      call(state, "orv_submitTx", "[" + in_quotes(core::to_hex(coinbase.to_bytes()) + "ff") + "]"),
      ok("true"));
  const auto queued = state.take_pending_transactions();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], tx);
  EXPECT_EQ(queued[1], coinbase);
}

TEST(SubmitTx, RefusalsInTheOrderOfTheChecksQueueNothing) {
  const RpcState state;
  // The timestamp is changed first and the transaction signed afterwards. In the other order the
  // signature would be wrong as well, and the row would no longer show that the timestamp alone is
  // refused.
  auto stale = unsigned_transfer();
  stale.timestamp = 0;
  stale = fixtures::signed_by(stale, test_key(1));
  // Index 19 depends on the order in which the fixture lists the kinds. The assertion after it
  // stops the test if that order changes, before the table uses the wrong kind.
  const auto step_unlock = fixtures::signed_transaction_of_each_kind(test_key(1))[19];
  ASSERT_TRUE(step_unlock.tx_type.is<core::TransactionType::StepUnlockRequest>());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", err(-32602, "Invalid params: expected hex-encoded transaction")},
      {"[5]", err(-32602, "Invalid params: expected hex-encoded transaction")},
      {"[\"0xzz\"]", err(-32602, "hex: Invalid character 'z' at position 0")},
      {"[\"abc\"]", err(-32602, "hex: Odd number of digits")},
      {"[\"00\"]", err(-32602, "record codec: deserialize: " + std::string(kEof))},
      {"[" + in_quotes(hex_of(stale)) + "]",
       err(-32001, "tx validation: Invalid transaction: Invalid timestamp")},
      {"[" + in_quotes(hex_of(unsigned_transfer())) + "]",
       err(-32000, "Transaction signature missing or invalid")},
      // Exempt from the sender proof on chain, so never taken from outside.
      {"[" + in_quotes(hex_of(step_unlock)) + "]",
       err(-32602,
           "Invalid params: step unlock requests are built by the node; use orv_requestStepsVoucher and "
           "orv_submitStepsTask")},
  };
  for (const auto& [params, expected] : cases) {
    // A serialized transaction is long, so a failure prints just the first 40 characters of the
    // parameters.
    EXPECT_EQ(call(state, "orv_submitTx", params), expected) << params.substr(0, 40);
  }
  // Checked once after the whole table: a single refused row that still queued its transaction
  // would make this fail.
  EXPECT_EQ(state.pending_transactions->size(), 0u);
}

TEST(AttachSignature, SigningRequestThenAttachThenSubmitQueuesOne) {
  const RpcState state;
  const auto tx = unsigned_transfer();
  // The signing flow starts here: the request hands out the raw transaction and its signing hash,
  // the key holder signs, and the signature is attached in a second call.
  const auto request = signing_request(tx);
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  // Comparing the complete list of keys also catches a field that was added, not just one that
  // went missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"raw", "signingHash", "summary"}));
  const std::string raw = request["raw"].get<std::string>();
  const std::string sig = signature_hex(tx, test_key(1));
  const std::string expected = "0x" + hex_of(fixtures::signed_by(tx, test_key(1)));
  // `raw` already begins with `0x`, so these are one prefix, none and two. The three must give the
  // same answer, which carries exactly one prefix.
  const std::vector<std::string> spellings = {raw, raw.substr(2), "0x" + raw};
  for (const std::string& spelled : spellings) {
    std::string params = "[";
    params +=
        in_quotes(spelled) + "," + in_quotes(pubkey_hex(test_key(1))) + "," + in_quotes(sig) + "]";
    // The expected transaction is signed separately from `sig`, so this comparison relies on
    // signing being deterministic: the same key and hash must give the same bytes.
    EXPECT_EQ(call(state, "orv_attachSignature", params), ok(in_quotes(expected)))
        << spelled.substr(0, 8);
  }
  // Attaching only returns the signed text. Nothing reaches the queue until that text is
  // submitted.
  EXPECT_EQ(state.pending_transactions->size(), 0u);
  // What orv_attachSignature answers is what orv_submitTx takes, prefix and all.
  EXPECT_EQ(call(state, "orv_submitTx", "[" + in_quotes(expected) + "]"), ok("true"));
  EXPECT_EQ(state.pending_transactions->size(), 1u);
  EXPECT_EQ(state.take_pending_transactions(), std::vector{fixtures::signed_by(tx, test_key(1))});

  // A transaction that carries a signature already gets the new one in its place.
  const auto resigned = call(state, "orv_attachSignature",
                             "[" + in_quotes(expected) + "," + in_quotes(pubkey_hex(test_key(1))) +
                                 "," + in_quotes(sig) + "]");
  EXPECT_EQ(resigned, ok(in_quotes(expected)));
}

TEST(AttachSignature, RefusalsInTheOrderOfTheChecks) {
  const RpcState state;
  const auto tx = unsigned_transfer();
  const std::string raw = in_quotes(hex_of(tx));
  const std::string pub = in_quotes(pubkey_hex(test_key(1)));
  const std::string sig = in_quotes(signature_hex(tx, test_key(1)));
  // Key 2 signs the same transaction, and the last row pairs this with key 2's own public key. The
  // pair fits together, but the transfer was built for key 1, so it must still be refused.
  const std::string other_sig = in_quotes(signature_hex(tx, test_key(2)));
  // The rows with `0x` and `q` have faults in the later parameters too, and the reply names the
  // raw transaction: its hex and its decoding come before the key and signature are read. The key
  // takes no prefix, hence the `x` at position 1. Cutting three characters from the quoted
  // signature removes the closing quote and two digits, which leaves it one byte short.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", err(-32602, "Invalid params: expected raw hex")},
      {"[5, " + pub + ", " + sig + "]", err(-32602, "Invalid params: expected raw hex")},
      {"[" + raw + ", 5, " + sig + "]", err(-32602, "Invalid params: expected pubkey hex")},
      {"[" + raw + ", " + pub + "]", err(-32602, "Invalid params: expected signature hex")},
      {R"(["zz", "0x", "q"])",
       err(-32602, "Invalid hex encoding: Invalid character 'z' at position 0")},
      {R"(["0xabc", "0x", "q"])", err(-32602, "Invalid hex encoding: Odd number of digits")},
      {R"(["00", "0x", "q"])", err(-32602, "Failed to decode transaction: " + std::string(kEof))},
      {"[" + raw + ", \"0x" + pubkey_hex(test_key(1)) + "\", " + sig + "]",
       err(-32602, "Invalid pubkey hex: Invalid character 'x' at position 1")},
      {"[" + raw + ", " + pub + ", \"abc\"]",
       err(-32602, "Invalid signature hex: Odd number of digits")},
      {"[" + raw + ", \"" + pubkey_hex(test_key(1)) + "00\", " + sig + "]",
       err(-32000, "Invalid pubkey/signature length")},
      {"[" + raw + ", " + pub + ", " + sig.substr(0, sig.size() - 3) + "\"]",
       err(-32000, "Invalid pubkey/signature length")},
      {"[" + raw + ", " + in_quotes(pubkey_hex(test_key(2))) + ", " + other_sig + "]",
       err(-32000, "Invalid transaction signature")},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(call(state, "orv_attachSignature", params), expected) << params.substr(0, 60);
  }
}

// The hex goes out without a prefix here, while the malformed samples below carry one, so both
// spellings reach the method.
std::string block_param(const core::Block& block) {
  std::string param = "[";
  param += in_quotes(core::to_hex(block.to_bytes())) + "]";
  return param;
}

TEST(SubmitBlock, QueuesASignedBlockUntilTheQueueHoldsItsLimit) {
  const RpcState state;
  fixtures::ChainBuilder chain;
  const core::Block first = chain.add_block();
  EXPECT_EQ(call(state, "orv_submitBlock", block_param(first)), ok("true"));
  EXPECT_EQ(state.take_pending_blocks(), std::vector<core::Block>{first});

  EXPECT_EQ(call(state, "orv_submitBlock", "[]"),
            err(-32602, "Invalid params: expected hex-encoded block"));
  EXPECT_EQ(call(state, "orv_submitBlock", R"(["0xzz"])"),
            err(-32602, "hex: Invalid character 'z' at position 0"));
  EXPECT_EQ(call(state, "orv_submitBlock", R"(["0"])"), err(-32602, "hex: Odd number of digits"));
  EXPECT_EQ(call(state, "orv_submitBlock", R"(["00"])"),
            err(-32602, "record codec: deserialize: " + std::string(kEof)));
  EXPECT_EQ(state.pending_blocks->size(), 0u);

  // Starts at 1 to leave exactly one free place. `push` takes the same block repeatedly, whereas
  // submitting `first` again would be answered as a duplicate.
  for (std::size_t i = 1; i < kPendingBlockSubmitLimit; ++i)
    ASSERT_TRUE(state.pending_blocks->push(first));
  const core::Block second = chain.add_block();
  // Takes the last free place, so the limit itself is a permitted size and the next block is the
  // first one turned away.
  EXPECT_EQ(call(state, "orv_submitBlock", block_param(second)), ok("true"));
  EXPECT_EQ(state.pending_blocks->size(), kPendingBlockSubmitLimit);
  // A full queue is no verdict on the block: once there is room, the same block is taken.
  const core::Block third = chain.add_block();
  EXPECT_EQ(call(state, "orv_submitBlock", block_param(third)),
            err(-32000, "pending block queue full; retry later"));
  EXPECT_EQ(state.pending_blocks->size(), kPendingBlockSubmitLimit);
  state.take_pending_blocks();
  EXPECT_EQ(call(state, "orv_submitBlock", block_param(third)), ok("true"));
}

TEST(SubmitBlock, AHeaderWhoseOwnProofsFailIsRefusedAndNeverQueued) {
  fixtures::ChainBuilder chain;
  const core::Block signed_block = chain.add_block();
  // A named way to break a valid block. `spoil` works on a new copy for each case, so the faults
  // never add up.
  struct Case {
    std::string name;
    std::function<void(core::Block&)> spoil;
  };
  // Apart from genesis, each case breaks one thing. The flipped bit keeps the length right, the
  // changed timestamp leaves the signature intact but over different content, and the foreign key
  // gives a well-formed signature that does not belong to the proposer.
  const Case cases[] = {
      {"genesis, which carries no signature",
       [](core::Block& block) { block = core::Block::genesis(); }},
      {"signature missing", [](core::Block& block) { block.header.signature.clear(); }},
      {"signature of 63 bytes", [](core::Block& block) { block.header.signature.pop_back(); }},
      {"one signature bit flipped", [](core::Block& block) { block.header.signature[10] ^= 0x01; }},
      {"a field changed after signing", [](core::Block& block) { block.header.timestamp += 1; }},
      {"signed by a key that is not the proposer's",
       [](core::Block& block) { fixtures::sign_header(block.header, test_key(2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state per case, so the count of judged blocks starts from nothing each time.
    const RpcState state;
    core::Block block = signed_block;
    c.spoil(block);
    EXPECT_EQ(call(state, "orv_submitBlock", block_param(block)),
              err(-32000, "Block header signature missing or invalid"));
    EXPECT_EQ(state.pending_blocks->size(), 0u);
    // A copy is answered the same from memory.
    EXPECT_EQ(call(state, "orv_submitBlock", block_param(block)),
              err(-32000, "Block header signature missing or invalid"));
    EXPECT_EQ(state.pending_blocks->size(), 0u);
    // Two submissions leave one remembered verdict: the copy found the first entry and added none.
    EXPECT_EQ(state.pending_blocks->judged_count(), 1u);
  }
}

TEST(SubmitBlock, ABlockJudgedBeforeCostsALookUp) {
  fixtures::ChainBuilder chain;
  const core::Block good = chain.add_block();
  core::Block bad = chain.add_block();
  bad.header.signature[0] ^= 0x01;
  int checks = 0;
  // Stands in for the real signature check and accepts only the signature of `good`. It holds
  // `checks` and `good` by reference, so both must outlive it.
  const BlockHeaderCheck counted = [&](const core::BlockHeader& header) {
    ++checks;
    return header.signature == good.header.signature;
  };
  RpcBlockQueue queue;
  const RpcError refused{-32000, "Block header signature missing or invalid"};
  const RpcError duplicate{
      -32000, "Duplicate block: " + good.header.hash().to_string() + " was already submitted"};
  EXPECT_EQ(queue.submit(bad, counted).error(), refused);
  EXPECT_TRUE(queue.submit(good, counted));
  // One check for each of the two blocks. The six submissions in the loop below must leave this
  // number alone, since a refused block is answered with its old refusal and an accepted one as a
  // duplicate.
  EXPECT_EQ(checks, 2);
  for (int copy = 0; copy < 3; ++copy) {
    EXPECT_EQ(queue.submit(bad, counted).error(), refused);
    EXPECT_EQ(queue.submit(good, counted).error(), duplicate);
  }
  // Taken by the main loop, the block is still known.
  EXPECT_EQ(queue.take_all(), std::vector<core::Block>{good});
  EXPECT_EQ(queue.submit(good, counted).error(), duplicate);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(SubmitBlock, TheMemoryOfVerdictsForgetsTheOldestPastItsBound) {
  RpcBlockQueue queue({kPendingBlockMaxCount, kPendingBlockMaxBytes}, 0);
  const BlockHeaderCheck refuse_all = [](const core::BlockHeader&) { return false; };
  core::Block block = core::Block::genesis();
  // Each timestamp gives a different header and so a new entry. With a bound of N, timestamps 0 to
  // N + 9 are judged, and the ten oldest, 0 to 9, are dropped.
  for (std::size_t i = 0; i < kJudgedBlockHashes + 10; ++i) {
    block.header.timestamp = i;
    ASSERT_FALSE(queue.submit(block, refuse_all));
  }
  EXPECT_EQ(queue.judged_count(), kJudgedBlockHashes);
  int checks = 0;
  const BlockHeaderCheck counted = [&](const core::BlockHeader&) {
    ++checks;
    return false;
  };
  block.header.timestamp = 0;  // forgotten: judged again
  EXPECT_FALSE(queue.submit(block, counted));
  block.header.timestamp = kJudgedBlockHashes + 9;  // the newest: remembered
  EXPECT_FALSE(queue.submit(block, counted));
  // Only timestamp 0 reached the check. Judging it again pushes out another old entry, not the
  // newest one.
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace orvane::rpc
