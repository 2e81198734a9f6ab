/*
 * Exercises transaction submission over RPC from request to pending queue, as raw bytes and as
 * JSON descriptions signed in two phases. Most tests send a request through call(), compare the
 * whole response text and then look into the queue held by RpcState; the SubmitSignedTransaction
 * tests call submit_signed_transaction directly, which lets them choose the built transaction and
 * the clock. funded_state and transfer_spending(kFunding) form a pair that is accepted, so a
 * refusal case departs from it in one respect. Taking from the queue empties it, so the order of
 * submissions, takes and size checks matters.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "fixtures/transactions.h"
#include "inline_support.h"
#include "rpc/log.h"
#include "rpc/methods/signing.h"
#include "server_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;
using fixtures::test_key;

// The anchor of the accepted cases. funded_state derives its listed output from this hash but
// repeats the index 2 by hand, and kHash31 spells the same hash as text, so the three have to
// change together.
const core::TxInput kFunding{fixtures::filled_hash(0x31), 2, {}};

// A chain at height 10 on which test_key(1) may spend kFunding and one unlocked stake output.
RpcState funded_state() {
  RpcState state;
  state.set_chain_height(10);
  const std::string owner = test_key(1).address.to_string();
  // Views are keyed by the owner's address text, and amounts are decimal strings. This entry is
  // what makes an input of kFunding count as spendable by test_key(1).
  state.spendable_utxos->set(
      {{owner, {RpcUtxo{core::to_hex(kFunding.prev_tx_hash.bytes), 2, "1000"}}}});
  // Two stake outputs on either side of height 10: 0x41 pairs 9 with true and may be spent, 0x42
  // pairs 90 with false and may not. Tests below name these hashes directly, one as accepted and
  // the other as refused.
  state.stake_locked_utxos->set(
      {{owner,
        {RpcLockedUtxo{core::to_hex(fixtures::filled_hash(0x41).bytes), 0, "5", 9, true},
         RpcLockedUtxo{core::to_hex(fixtures::filled_hash(0x42).bytes), 0, "5", 90, false}}}});
  return state;
}

core::Transaction transfer_spending(const core::TxInput& input, std::uint64_t nonce = 0) {
  return fixtures::signed_transfer(test_key(1), input, account(2), core::Amount{5}, nonce);
}

// The prefix lands inside the JSON string, directly before the digits, so "0x" yields ["0x..."].
// Hex digits need no JSON escaping, which is why plain concatenation is enough.
std::string raw_params(const core::Transaction& tx, std::string_view prefix = "") {
  return "[\"" + std::string(prefix) + core::to_hex(tx.to_bytes()) + "\"]";
}

std::string tx_hash_answer(const core::Transaction& tx) {
  return ok(R"({"txHash":")" + tx.hash().to_string() + R"("})");
}

TEST(SendRawTransaction, QueuesASignedTransactionWhateverTheHexSpelling) {
  const RpcState state = funded_state();
  const auto tx = transfer_spending(kFunding);
  LogCapture log;
  EXPECT_EQ(call(state, "orv_sendRawTransaction", raw_params(tx)), tx_hash_answer(tx));
  EXPECT_TRUE(log.contains("RPC: transaction " + tx.hash().to_string() +
                           " accepted, queued for mempool + P2P broadcast"));
  // Taking the transaction out here is what lets the same one be submitted again below; left in
  // the queue it would be refused as a duplicate.
  EXPECT_EQ(state.take_pending_transactions(), std::vector{tx});

  std::string upper = core::to_hex(tx.to_bytes());
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char. The prefix is added afterwards and so keeps its lower-case x.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four liberties in one request: the other method name, upper-case digits, a doubled 0x prefix
  // and a surplus second parameter. The answer is still the hash of the same transaction.
  EXPECT_EQ(call(state, "orv_sendTransaction", "[\"0x0x" + upper + "\", 5]"), tx_hash_answer(tx));
  EXPECT_EQ(state.take_pending_transactions(), std::vector{tx});
}

// Each case runs against one shared state, so a single transaction wrongly queued by any of them
// shows up in the size check at the end.
TEST(SendRawTransaction, RefusalsQueueNothing) {
  const RpcState state = funded_state();
  const auto good = transfer_spending(kFunding);
  core::Transaction unsigned_tx = good;
  unsigned_tx.signature.reset();
  // The signature covers the timestamp, so the altered copy is signed again. Otherwise the case
  // could fail on a broken signature instead of on the timestamp of 0 that it is about.
  core::Transaction stale = good;
  stale.timestamp = 0;
  stale = fixtures::signed_by(stale, test_key(1));
  // The same three bytes as the "000102" case. The expected message is taken from the decoder
  // itself, so the case pins the RPC prefix and code without repeating the decoder's wording; the
  // assertion ensures there is an error to read.
  const core::Bytes junk = {0x00, 0x01, 0x02};
  const auto unreadable = core::Transaction::from_bytes(junk);
  ASSERT_FALSE(unreadable);
  const auto wrong_kind = stale.validate();
  ASSERT_FALSE(wrong_kind);
  // 0x77 appears in neither view, while 0x42 is listed as stake that is still locked. Both must
  // give the same refusal, because in either case the sender has nothing spendable there.
  const auto foreign_input = core::TxInput{fixtures::filled_hash(0x77), 0, {}};
  const auto locked_stake = core::TxInput{fixtures::filled_hash(0x42), 0, {}};

  // Decoding failures answer -32602, failed validation -32001 and a missing signature -32000. For
  // "0xzz" the bad digit is reported at position 0, since positions are counted after the prefix
  // is removed. The step unlock case picks its transaction by index 19, so it depends on the order
  // of the fixture's list.
  const std::vector<Case> cases = {
      {"orv_sendRawTransaction", "[]",
       err(-32602, "Invalid params: expected hex-encoded transaction")},
      {"orv_sendRawTransaction", "[12]",
       err(-32602, "Invalid params: expected hex-encoded transaction")},
      {"orv_sendRawTransaction", R"(["abc"])",
       err(-32602, "Invalid hex encoding: Odd number of digits")},
      {"orv_sendRawTransaction", R"(["0xzz"])",
       err(-32602, "Invalid hex encoding: Invalid character 'z' at position 0")},
      {"orv_sendRawTransaction", R"(["000102"])",
       err(-32602, "Failed to decode transaction: " + unreadable.error().text)},
      {"orv_sendRawTransaction", raw_params(stale),
       err(-32001, "Transaction validation failed: " + wrong_kind.error().to_string())},
      {"orv_sendTransaction", raw_params(unsigned_tx),
       err(-32000, "Transaction signature missing or invalid")},
      // The published views show inputs the sender has no spendable output under.
      {"orv_sendRawTransaction", raw_params(transfer_spending(foreign_input)),
       err(-32001, "Transaction validation failed: Invalid transaction: input " +
                       foreign_input.prev_tx_hash.to_string() +
                       ":0 is not a spendable output of the sender")},
      {"orv_sendRawTransaction", raw_params(transfer_spending(locked_stake)),
       err(-32001, "Transaction validation failed: Invalid transaction: input " +
                       locked_stake.prev_tx_hash.to_string() +
                       ":0 is not a spendable output of the sender")},
      // Only the node queues step unlock requests, from the vouchers it signs itself.
      {"orv_sendRawTransaction",
       raw_params(fixtures::signed_transaction_of_each_kind(test_key(1))[19]),
       err(-32602,
           "Invalid params: step unlock requests are built by the node; use orv_requestStepsVoucher and "
           "orv_submitStepsTask")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params;
  EXPECT_EQ(state.pending_transactions->size(), 0u);
}

TEST(SendRawTransaction, TellsAtOnceWhatTheIntakeWouldDrop) {
  const RpcState state = funded_state();
  const auto tx = transfer_spending(kFunding);
  // Asserted rather than expected, because the duplicate refusal that follows means nothing unless
  // this first submission was queued.
  ASSERT_EQ(call(state, "orv_sendRawTransaction", raw_params(tx)), tx_hash_answer(tx));
  // The added "0x" changes the request text but not the transaction, so duplicates are recognised
  // by what was decoded and not by spelling.
  EXPECT_EQ(call(state, "orv_sendRawTransaction", raw_params(tx, "0x")),
            err(-32001, "Transaction validation failed: Duplicate transaction: " +
                            tx.hash().to_string() + " is already queued"));
  // An unlocked stake output is the sender's to spend.
  const auto unstaked = transfer_spending({fixtures::filled_hash(0x41), 0, {}});
  EXPECT_EQ(call(state, "orv_sendRawTransaction", raw_params(unstaked)), tx_hash_answer(unstaked));
  // Two and not three: the first transfer and the one spending unlocked stake are queued, the
  // refused duplicate is not counted.
  EXPECT_EQ(state.pending_transactions->size(), 2u);

  // Before the runtime publishes anything the views cannot tell, so nothing is refused on them.
  const RpcState fresh;
  // The same 0x77 input that is refused on a funded state, accepted here only because no views
  // have been published yet.
  const auto anything = transfer_spending({fixtures::filled_hash(0x77), 0, {}});
  EXPECT_EQ(call(fresh, "orv_sendRawTransaction", raw_params(anything)), tx_hash_answer(anything));
}

TEST(SendRawTransaction, AFullQueueRefusesWithAClearError) {
  // Not const, unlike in the neighbouring tests, because the queue itself is replaced.
  RpcState state = funded_state();
  // With a first limit of 1, the single push below fills the queue.
  state.pending_transactions = std::make_shared<RpcTxQueue>(detail::QueueLimits{1, 1 << 20});
  // The filler is pushed straight into the queue and differs from the transfer sent next. That
  // transfer is otherwise acceptable, so the refusal can come only from the lack of room and not
  // from the duplicate check.
  ASSERT_TRUE(
      state.pending_transactions->push(fixtures::coinbase_for(1, account(1), fixtures::kFixedNow)));
  EXPECT_EQ(call(state, "orv_sendRawTransaction", raw_params(transfer_spending(kFunding))),
            err(-32000, "pending transaction queue full; retry later"));
}

// Once the main loop is connected, the answer is the loop's verdict: a refusal comes back as the
// client's error, a loop that stays silent is not taken for an admission, and a node that can
// pass nothing on says so before it queues anything.
TEST(SendRawTransaction, AnswersWithTheMainLoopsVerdict) {
  const auto tx = transfer_spending(kFunding);
  const RpcError refusal{-32001, "Transaction validation failed: mempool rejected tx: conflict"};
  // Hides the shared Case inside this test, since each row also needs a verdict and a relay flag.
  struct Case {
    std::string name;
    // Two levels give three outcomes: an empty outer optional is silence, a filled outer with an
    // empty inner is an admission, and an inner RpcError is a refusal. std::nullopt empties the
    // outer level, whereas std::optional<RpcError>{} fills it with an empty inner one, so the two
    // are not interchangeable in the table.
    std::optional<std::optional<RpcError>> verdict;  // none: the loop never answers
    bool relays;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"admitted", std::optional<RpcError>{}, true, tx_hash_answer(tx)},
      {"refused", refusal, true, err(refusal.code, refusal.message)},
      {"no verdict", std::nullopt, true, err(-32000, std::string(kTxVerdictLate))},
      {"cannot relay", std::optional<RpcError>{}, false, err(-32000, std::string(kTxCannotRelay))},
  };
  for (const Case& c : cases) {
    RpcState state = funded_state();
    // Replaced before the main loop is connected, so that the reference, the callback and the call
    // below all use this queue. The short duration keeps the row whose loop never answers from
    // holding up the test.
    state.pending_transactions = std::make_shared<RpcTxQueue>(detail::QueueLimits{10, 1 << 20},
                                                              std::chrono::milliseconds(200));
    RpcTxQueue& queue = *state.pending_transactions;
    // Written by the queue's callback and by the test thread while the loop thread polls it, so it
    // has to be atomic.
    std::atomic<bool> woken = false;
    queue.connect_main_loop(c.relays, [&] { woken = true; });
    // Stands in for the node's main loop. It needs a thread of its own because call() waits for
    // the verdict on the test thread; answering from there would have to happen after the call
    // that is waiting for it.
    std::thread loop([&] {
      while (!woken) std::this_thread::yield();
      for (TxSubmission& submission : queue.take_submissions()) {
        // In the "no verdict" row the submission is taken but dropped unanswered, so the caller
        // sees silence and not a request still sitting in the queue.
        if (c.verdict) submission.verdict->answer(*c.verdict);
      }
    });
    EXPECT_EQ(call(state, "orv_sendRawTransaction", raw_params(tx)), c.expected) << c.name;
    // In the "cannot relay" row nothing is queued, so the callback need not have run and the loop
    // would spin forever. Setting the flag before join() lets the thread finish in every row.
    woken = true;
    loop.join();
  }
}

// The hash of kFunding as bare digits. Tests put "0x" in front of it in some places and not in
// others, as both spellings are accepted.
constexpr std::string_view kHash31 =
    "3131313131313131313131313131313131313131313131313131313131313131";

// "to" and "amount" are sent as those literal words: the method requires strings there, but the
// recipients and amounts it uses come from the outputs array. The tail has to bring its own
// leading comma, and {K1} is filled in later by call().
std::string json_params(std::string_view inputs, std::string_view outputs,
                        std::string_view tail = "") {
  return R"(["{K1}","to","amount",)" + std::string(inputs) + "," + std::string(outputs) +
         std::string(tail) + "]";
}

// Many rows hold more than one mistake, and the expected error shows which check comes first. A
// bad sender with empty arrays is reported as the sender, and a broken input beside an empty
// outputs array as the input.
TEST(SendTransactionJson, RefusesMalformedDescriptionsInOrder) {
  const RpcState state = funded_state();
  const std::string input =
      R"([{"prev_tx_hash":"0x)" + std::string(kHash31) + R"(","output_index":2}])";
  const std::string output = R"([{"recipient":"{A2}","amount":"5"}])";
  const auto bad_hash = core::parse_hash_hex("zz");
  ASSERT_FALSE(bad_hash);
  // The order runs from argument types, through the sender address and the inputs, to the outputs.
  // A value of the wrong JSON type reads as missing, such as an output_index of "0" or an amount
  // of 5 without quotes. Amounts are plain decimal digits: "1e18", " 5" and "-5" are refused, and
  // the longest number is 2^128, one more than 128 bits can hold.
  const std::vector<Case> cases = {
      {"orv_sendTransactionJson", "[]",
       err(-32602, "Invalid params: expected string at index 0 (from)")},
      {"orv_sendTransactionJson", R"(["{K1}", 5, "1", [], []])",
       err(-32602, "Invalid params: expected string at index 1 (to)")},
      {"orv_sendTransactionJson", R"(["{K1}", "to"])",
       err(-32602, "Invalid params: expected string at index 2 (amount)")},
      {"orv_sendTransactionJson", R"(["{K1}","to","1",{}])",
       err(-32602, "Invalid params: expected inputs array")},
      {"orv_sendTransactionJson", R"(["{K1}","to","1",[]])",
       err(-32602, "Invalid params: expected outputs array")},
      {"orv_sendTransactionJson", R"(["bogus","to","1",[],[]])",
       err(-32602,
           "Invalid from address: " + core::Address::from_str("bogus").error().to_string())},
      {"orv_sendTransactionJson", json_params("[]", "7"),
       err(-32602, "Invalid params: expected outputs array")},
      {"orv_sendTransactionJson", json_params("[]", "[]"), err(-32001, "No inputs provided")},
      {"orv_sendTransactionJson", json_params(R"([{"output_index":1}])", "[]"),
       err(-32602, "Invalid input: missing prev_tx_hash")},
      {"orv_sendTransactionJson", json_params(R"([{"prev_tx_hash":"zz","output_index":1}])", "[]"),
       err(-32602, "Invalid prev_tx_hash: " + bad_hash.error().message())},
      {"orv_sendTransactionJson",
       json_params(R"([{"prev_tx_hash":")" + std::string(kHash31) + R"(","output_index":"0"}])",
                   "[]"),
       err(-32602, "Invalid input: missing output_index")},
      {"orv_sendTransactionJson", json_params(input, "[]"), err(-32001, "No outputs provided")},
      {"orv_sendTransactionJson", json_params(input, R"([{"amount":"5"}])"),
       err(-32602, "Invalid output: missing recipient")},
      {"orv_sendTransactionJson", json_params(input, R"([{"recipient":"{A2}","amount":5}])"),
       err(-32602, "Invalid output: missing amount")},
      {"orv_sendTransactionJson", json_params(input, R"([{"recipient":"{A2}","amount":"1e18"}])"),
       err(-32602, "Invalid output amount: invalid digit found in string")},
      {"orv_sendTransactionJson", json_params(input, R"([{"recipient":"{A2}","amount":" 5"}])"),
       err(-32602, "Invalid output amount: invalid digit found in string")},
      {"orv_sendTransactionJson", json_params(input, R"([{"recipient":"{A2}","amount":"-5"}])"),
       err(-32602, "Invalid output amount: invalid digit found in string")},
      {"orv_sendTransactionJson", json_params(input, R"([{"recipient":"{A2}","amount":""}])"),
       err(-32602, "Invalid output amount: cannot parse integer from empty string")},
      {"orv_sendTransactionJson",
       json_params(input,
                   R"([{"recipient":"{A2}","amount":"340282366920938463463374607431768211456"}])"),
       err(-32602, "Invalid output amount: number too large to fit in target type")},
      {"orv_sendTransactionJson", json_params(input, R"([{"recipient":"ov1","amount":"5"}])"),
       err(-32602,
           "Invalid output recipient: " + core::Address::from_str("ov1").error().to_string())},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params;
  EXPECT_EQ(state.pending_transactions->size(), 0u);
}

TEST(SendTransactionJson, AnswersTheSigningRequestThenQueuesTheSignedTransfer) {
  const RpcState state = funded_state();
  // 4294967298 is 2^32 + 2, so cutting it to 32 bits gives 2, the index of the output that
  // funded_state lists.
  const std::string input =
      R"([{"prev_tx_hash":")" + std::string(kHash31) + R"(","output_index":4294967298}])";
  // A leading plus is accepted in an amount and disappears from the summary, where "+5" reads "5".
  // Unknown fields such as memo are passed over.
  const std::string output = R"([{"recipient":"{A2}","amount":"+5","memo":"ignored"}])";
  // The transfer is stamped with the second of each call, so a signature made in one second fits
  // a repeat only within it: try again when the clock ticked in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto first =
        nlohmann::json::parse(call(state, "orv_sendTransactionJson", json_params(input, output)));
    ASSERT_TRUE(first["error"].is_null()) << first.dump();
    const auto& request = first["result"];
    // Compared as text, which works because nlohmann::json keeps object keys sorted: the expected
    // text must list from, recipients and type alphabetically.
    EXPECT_EQ(
        request["summary"].dump(),
        sub(R"({"from":"{K1}","recipients":[{"address":"{A2}","amount":"5"}],"type":"Transfer"})"));
    // Phase one only describes what is to be signed; nothing may enter the queue until a signature
    // arrives.
    EXPECT_EQ(state.pending_transactions->size(), 0u);

    const std::string raw = request["raw"];
    ASSERT_TRUE(raw.starts_with("0x"));
    const auto tx = core::Transaction::from_bytes(core::decode_hex(raw.substr(2)).value());
    ASSERT_TRUE(tx);
    EXPECT_EQ(request["signingHash"], tx->signing_hash().to_string());
    EXPECT_EQ(tx->sender, test_key(1).address);
    ASSERT_EQ(tx->inputs.size(), 1u);
    EXPECT_EQ(tx->inputs[0].prev_tx_hash, fixtures::filled_hash(0x31));
    EXPECT_EQ(tx->inputs[0].output_index, 2u);  // the low 32 bits of the index
    ASSERT_EQ(tx->outputs.size(), 1u);
    EXPECT_EQ(tx->outputs[0].amount.value, 5u);
    EXPECT_FALSE(tx->signature.has_value());

    // Signs the hash of the transaction decoded from raw, as a client would that checks what it
    // signs instead of relying on the signingHash text.
    const auto signature = core::sign_message(test_key(1).keypair.secret, tx->signing_hash().bytes);
    // Starts with a comma because json_params appends it right after the outputs. It carries no
    // raw field, so the second call has to rebuild the transaction and depends on the clock.
    const std::string signing = R"(,{"signatureHex":")" + core::to_hex(signature) +
                                R"(","pubkeyHex":")" + core::to_hex(test_key(1).public_key()) +
                                R"("})";
    const auto second = nlohmann::json::parse(
        call(state, "orv_sendTransactionJson", json_params(input, output, signing)));
    // Only the signature refusal counts as a clock tick and earns another attempt. Any other error
    // falls through and fails the comparisons below.
    if (second["error"].is_object() && second["error"]["message"].get<std::string>().starts_with(
                                           "Invalid transaction signature (")) {
      continue;
    }
    const core::Transaction expected = fixtures::signed_by(*tx, test_key(1));
    EXPECT_EQ(second["result"].dump(), R"({"txHash":")" + expected.hash().to_string() + R"("})");
    // The transaction's hash differs from the hash that was signed, so a client must follow its
    // transfer by txHash and not by the signingHash of phase one.
    EXPECT_NE(second["result"]["txHash"], request["signingHash"]);
    EXPECT_EQ(state.take_pending_transactions(), std::vector{expected});
    return;
  }
  ADD_FAILURE() << "the clock ticked between every phase";
}

TEST(SubmitSignedTransaction, PicksThePhaseFromTheLastParameter) {
  // No views are published in this state, so the transfer's input is not refused although nothing
  // lists it as spendable.
  const RpcState state;
  RpcTxQueue& queue = *state.pending_transactions;
  core::Transaction tx =
      fixtures::signed_transfer(test_key(1), kFunding, account(2), core::Amount{5});
  tx.signature.reset();
  const auto request = signing_request(tx);
  EXPECT_EQ(
      request.dump(),
      R"({"raw":"0x)" + core::to_hex(tx.to_bytes()) + R"(","signingHash":")" +
          tx.signing_hash().to_string() +
          sub(R"(","summary":{"from":"{K1}","recipients":[{"address":"{A2}","amount":"5"}],"type":"Transfer"}})"));
  const auto sig =
      core::to_hex(core::sign_message(test_key(1).keypair.secret, tx.signing_hash().bytes));
  const auto pub = core::to_hex(test_key(1).public_key());
  const auto other_pub = core::to_hex(test_key(2).public_key());
  const auto signing = [](std::string_view fields) {
    return nlohmann::json::parse(std::string(fields));
  };

  // Phase two needs a last parameter that is an object with both signatureHex and pubkeyHex as
  // strings. With no parameters, a positional value after the object, a missing key or a numeric
  // key, the call answers the signing request again instead of an error.
  const std::vector<Params> phase_one = {
      {},
      {signing(R"({"signatureHex":")" + sig + R"(","pubkeyHex":")" + pub + R"("})"), "positional"},
      {signing(R"({"signatureHex":")" + sig + R"("})")},
      {signing(R"({"signatureHex":")" + sig + R"(","pubkeyHex":5})")},
  };
  for (const auto& params : phase_one)
    EXPECT_EQ(submit_signed_transaction(state, tx, params), request);

  const auto refused = [&](const std::string& fields) {
    return submit_signed_transaction(state, tx, {signing(fields)}).error();
  };
  // Putting 0x in place of the first two digits keeps the length right, so only the prefix can be
  // at fault. It is not stripped from a public key, which is why 'x' is reported at position 1.
  EXPECT_EQ(
      refused(R"({"signatureHex":")" + sig + R"(","pubkeyHex":"0x)" + pub.substr(2) + R"("})"),
      (RpcError{-32602, "Invalid pubkey hex: Invalid character 'x' at position 1"}));
  EXPECT_EQ(refused(R"({"signatureHex":"abc","pubkeyHex":")" + pub + R"("})"),
            (RpcError{-32602, "Invalid signature hex: Odd number of digits"}));
  // One byte too many here and one too few in the next check. Both texts are valid hex, so they
  // pass decoding and are stopped by the length check.
  EXPECT_EQ(refused(R"({"signatureHex":")" + sig + R"(","pubkeyHex":")" + pub + R"(00"})"),
            (RpcError{-32000, "Invalid pubkey/signature length"}));
  EXPECT_EQ(refused(R"({"signatureHex":")" + sig.substr(2) + R"(","pubkeyHex":")" + pub + R"("})"),
            (RpcError{-32000, "Invalid pubkey/signature length"}));
  // Checked against the transaction rebuilt here, which the message says, with what to send instead.
  EXPECT_EQ(
      refused(R"({"signatureHex":")" + sig + R"(","pubkeyHex":")" + other_pub + R"("})"),
      (RpcError{-32000,
                "Invalid transaction signature (checked against the transaction this call rebuilt; "
                "send the signing request's \"raw\" beside the signature so that the transaction "
                "which was signed is checked)"}));
  // Covers the phase one answers as well as the refusals above: none of them may leave anything
  // queued.
  EXPECT_EQ(queue.size(), 0u);

  LogCapture log;
  const auto accepted = submit_signed_transaction(
      state, tx, {signing(R"({"signatureHex":")" + sig + R"(","pubkeyHex":")" + pub + R"("})")});
  const core::Transaction expected = fixtures::signed_by(tx, test_key(1));
  EXPECT_EQ(accepted, (MethodResult{nlohmann::json{{"txHash", expected.hash().to_string()}}}));
  EXPECT_TRUE(log.contains("RPC: pre-signed transaction " + expected.hash().to_string() +
                           " accepted, queued"));
  EXPECT_EQ(queue.take_all(), std::vector{expected});
}

// A person signs phase 1's answer and sends it back later: the transaction that was signed is
// checked against the chain as it stands then, not one rebuilt at the later second.
TEST(SubmitSignedTransaction, APhaseTwoCarryingTheRequestChecksTheTransactionThatWasSigned) {
  // Funded here because a call carrying raw checks the signed inputs against the published views,
  // and the first successful submission needs kFunding listed.
  const RpcState state = funded_state();
  RpcTxQueue& queue = *state.pending_transactions;
  // A fixed second, handed on explicitly together with the current time, makes the ages in the
  // expected messages exact.
  constexpr std::uint64_t kPhaseOne = 1'800'000'000;
  // signed_transfer returns a signed transaction, so the signature is removed to get what phase
  // one builds. Only the second and the amount vary; any other difference is added by the case
  // that needs it.
  const auto built_at = [](std::uint64_t second, std::uint64_t amount = 5) {
    core::Transaction tx =
        fixtures::signed_transfer(test_key(1), kFunding, account(2), core::Amount{amount});
    tx.signature.reset();
    tx.timestamp = second;
    return tx;
  };
  const core::Transaction signed_one = built_at(kPhaseOne);
  const std::string raw = signing_request(signed_one)["raw"];
  const auto sig =
      core::to_hex(core::sign_message(test_key(1).keypair.secret, signed_one.signing_hash().bytes));
  const auto pub = core::to_hex(test_key(1).public_key());
  // The signature is the one over signed_one in every call, whatever raw holds. An empty text
  // leaves the raw field out altogether instead of sending an empty one.
  const auto phase_two = [&](const std::string& raw_text) {
    nlohmann::json fields{{"signatureHex", sig}, {"pubkeyHex", pub}};
    if (!raw_text.empty()) fields["raw"] = raw_text;
    return Params{fields};
  };

  // Five seconds later the call rebuilds another transaction: without the request it fails,
  // saying why; with it the signed transaction is the one queued.
  const core::Transaction rebuilt = built_at(kPhaseOne + 5);
  // The signature was made over the earlier timestamp, so it cannot fit the transaction rebuilt
  // five seconds later.
  const auto without = submit_signed_transaction(state, rebuilt, phase_two(""), kPhaseOne + 5);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().code, -32000);
  EXPECT_TRUE(without.error().message.starts_with("Invalid transaction signature ("))
      << without.error().message;
  EXPECT_NE(without.error().message.find("\"raw\""), std::string::npos);
  EXPECT_EQ(queue.size(), 0u);

  const core::Transaction expected = fixtures::signed_by(signed_one, test_key(1));
  // The rebuilt transaction is still passed in, yet the one decoded from raw is signed, answered
  // and queued, with its original timestamp.
  EXPECT_EQ(submit_signed_transaction(state, rebuilt, phase_two(raw), kPhaseOne + 5),
            (MethodResult{nlohmann::json{{"txHash", expected.hash().to_string()}}}));
  EXPECT_EQ(queue.take_all(), std::vector{expected});

  // Same hash as the listed output but index 3 instead of 2. The signature does not fit this copy
  // either, so the expected input error shows that inputs are checked before the signature.
  core::Transaction foreign_input = signed_one;
  foreign_input.inputs[0].output_index = 3;
  // Despite its name this holds an Unstake type, which makes its kind differ from the Transfer in
  // raw.
  core::Transaction vote = rebuilt;
  vote.tx_type = core::TransactionType(core::TransactionType::Unstake{});
  const std::string other_sender = "0x" + core::to_hex([&] {
                                     core::Transaction t = signed_one;
                                     t.sender = account(3);
                                     return t.to_bytes();
                                   }());
  struct Case {
    std::string raw;
    std::uint64_t now;
    RpcError expected;
  };
  const std::string owner = test_key(1).address.to_string();
  // The first row asks at kPhaseOne + 601, one second past the lifetime of 600. The changed amount
  // gets the short signature message without advice to send raw, since raw was sent. For "0xzz"
  // the position is 0, so raw may carry a prefix that the public key may not.
  const std::vector<Case> refusals{
      {raw,
       kPhaseOne + kSigningRequestLifetimeSeconds + 1,
       {-32000,
        "Signing request expired: it was made 601 s ago, and the node accepts its signature for 600 s (10 "
        "minutes) after phase 1; ask for a new signing request"}},
      // Another amount than the one signed.
      {"0x" + core::to_hex(built_at(kPhaseOne, 6).to_bytes()),
       kPhaseOne + 5,
       {-32000, "Invalid transaction signature"}},
      {"0x" + core::to_hex(foreign_input.to_bytes()),
       kPhaseOne + 5,
       // An output the node never listed: the message does not say it was spent.
       {-32000, "Input 0x" + core::to_hex(kFunding.prev_tx_hash.bytes) +
                    ":3 is not a known spendable output of " + owner +
                    "; ask for a new signing request"}},
      {other_sender,
       kPhaseOne + 5,
       {-32602, "raw is not this call's signing request: it holds a Transfer transaction from " +
                    account(3).to_string() + ", this call builds a Transfer transaction from " +
                    owner}},
      {"0xzz", kPhaseOne + 5, {-32602, "Invalid raw hex: Invalid character 'z' at position 0"}},
  };
  for (const Case& c : refusals) {
    const auto answer = submit_signed_transaction(state, rebuilt, phase_two(c.raw), c.now);
    ASSERT_FALSE(answer) << c.expected.message;
    EXPECT_EQ(answer.error(), c.expected);
  }
  // The request's kind must be the call's.
  const auto unstake = submit_signed_transaction(state, vote, phase_two(raw), kPhaseOne + 5);
  ASSERT_FALSE(unstake);
  EXPECT_EQ(unstake.error().code, -32602);
  // The accepted transaction was already taken out above, so anything found here would have come
  // from a refused call.
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace orvane::rpc
