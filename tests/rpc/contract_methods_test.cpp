// The contract methods: the builders' refusals and funding, a signed deployment of value 0 that
// the chain state applies, the read-only state of the dry runs, queries and estimates on small
// text-format modules, and the two contract views. Gas figures come from the schedule: 1,000
// per call, 20 per code byte of a deployment, one per executed instruction.
#include <gtest/gtest.h>

#include <string>

#include "storage/admission.h"

#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "core/records/contract.h"
#include "inline_support.h"
#include "rpc/params.h"
#include "rpc/methods/call_state_view.h"
#include "rpc/methods/contracts.h"
#include "storage/contract_fixtures.h"
#include "storage/ledger_fixtures.h"
#include "vm/vm_fixture.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;
using fixtures::contract_at;

// "deploy" and "call" return 0 at once: a call costs 1,000 + 1.
const core::Bytes kReturnsZero = vm::testing::contract(R"((memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (i32.const 0)))");

// "call" reverts when key "k" is present; otherwise writes "k" = "v", logs "t"/"d" and returns
// "ok". A later query that saw the earlier write would revert.
const core::Bytes kWritesOnce = vm::testing::contract(R"((memory (export "memory") 1)
  (data (i32.const 0) "kvtdok")
  (func (export "call") (result i32)
    (if (i32.eq (call $storage_has (i32.const 0) (i32.const 1)) (i32.const 1))
      (then (call $revert (i32.const 0) (i32.const 1))))
    (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
    (drop (call $emit_log (i32.const 2) (i32.const 1) (i32.const 3) (i32.const 1)))
    (drop (call $return_write (i32.const 4) (i32.const 2)))
    (i32.const 0)))");

// The request texts write this address as {C4}, and publish files the contract under it, so the
// two must remain the same address.
const core::Address kContract = contract_at(4);

std::string hex_of(const core::Bytes& bytes) { return "0x" + core::to_hex(bytes); }

// The code hash is computed from the given code, so a record is consistent for whatever module a
// test publishes.
core::ContractMeta meta_of(const core::Bytes& code, const core::Address& owner) {
  core::ContractMeta meta;
  meta.code_hash = core::contract_code_hash(code);
  meta.code = code;
  meta.owner = owner;
  meta.created_height = 9;
  // The deposit is 2^70 + 3, too large for 64 bits and not exact as a double, so the view test can
  // tell whether it survives as the decimal text 1180591620717411303427.
  meta.deposit = core::Amount{(core::u128{1} << 70) + 3};
  meta.nonce = 0;
  return meta;
}

// A state with one contract at {C4} owned by {A1}, its storage and balance views, and the
// listed outputs of {A1}.
void publish(const RpcState& state, const core::Bytes& code, ContractStorageView storage = {},
             std::vector<core::ContractLog> logs = {}) {
  TextMap<core::ContractMeta> metas{{kContract.to_string(), meta_of(code, account(1))}};
  TextMap<std::vector<core::ContractLog>> log_view;
  // Without logs the contract gets no entry in the log view at all, rather than an entry with an
  // empty list.
  if (!logs.empty()) log_view[kContract.to_string()] = std::move(logs);
  // The last argument is the balance view: the contract holds 5 raw units.
  state.set_contract_views(std::move(metas), std::move(storage), std::move(log_view),
                           {{kContract.to_string(), 5}});
}

// Lists made-up outputs for one owner in the view the builders fund from. No chain backs them, so
// they suit tests that look at the built transaction and do not apply it.
void list_outputs(const RpcState& state, const core::Address& owner,
                  std::vector<std::string> amounts) {
  RpcUtxoList utxos;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    // The transaction hash repeats one letter that moves with the position, a, b, c, and the index
    // rises with it. Outputs stay distinct even with equal amounts, and sorting by hash keeps the
    // order of the arguments. Letters beyond f, from a seventh amount on, would no longer be hex.
    utxos.insert(RpcUtxo{std::string(64, static_cast<char>('a' + i)), static_cast<std::uint32_t>(i),
                         amounts[i]});
  }
  state.spendable_utxos->set({{owner.to_string(), std::move(utxos)}});
}

// For calls that must succeed: an error answer fails the test with the whole response printed, and
// the caller continues with its result member.
nlohmann::json result_of(const RpcState& state, std::string_view method,
                         const std::string& params) {
  const auto response = nlohmann::json::parse(call(state, method, params));
  EXPECT_TRUE(response["error"].is_null()) << response.dump();
  return response["result"];
}

// The same refusal is expected when the export is absent, when it takes a parameter, and when the
// name belongs to a global instead of a function.
const std::string kNoDeployEntry =
    "invalid wasm bytecode: contract exports no `deploy` with signature () -> i32 or () -> ()";

// The extra text is placed right after the code member, so it must begin with a comma when it is
// not empty and must not close the object.
std::string deploy_params(const std::string& code, const std::string& extra = "") {
  return R"([{"from":"{A1}","code":")" + code + "\"" + extra + "}]";
}

// The published state has a contract but no spendable outputs. A request that passes the earlier
// checks therefore stops at funding, with a balance of 0.
TEST(ContractBuilders, RefuseBadRequestsWithTheirTexts) {
  RpcState state;
  publish(state, kReturnsZero);
  // Two hex digits make a byte, so this text is one byte above the limit of 131,072 and the next
  // one is exactly at it.
  const std::string too_large = "0x" + std::string(2 * 131'073, '0');
  const std::string at_limit = std::string(2 * 131'072, '0');
  // Many requests break one rule and satisfy those checked before it, so the expected text also
  // shows the order of the checks. The call to {A3} breaks two: its gas limit of 0 goes unreported
  // because the missing contract is found first. A gas price given as a JSON number is refused,
  // since amounts there are decimal text.
  const std::vector<Case> cases = {
      {"orv_deployContract", "[]",
       err(-32602, "Invalid params: expected JSON object { from, code, ... }")},
      {"orv_deployContract", R"([{"code":"0x"}])", err(-32602, "missing or invalid address")},
      {"orv_deployContract", R"([{"from":"{A1}"}])",
       err(-32602, "missing code (hex-encoded wasm bytecode)")},
      {"orv_deployContract", deploy_params("0xabc"),
       err(-32602, "invalid code hex: Odd number of digits")},
      {"orv_deployContract", deploy_params(too_large),
       err(-32602, "code too large: 131073 bytes > MAX_CONTRACT_CODE_SIZE 131072")},
      {"orv_deployContract", deploy_params(hex_of(kReturnsZero), R"(,"abi":12)"),
       err(-32602, "abi must be a hex string")},
      {"orv_deployContract", deploy_params(hex_of(kReturnsZero), R"(,"gasLimit":20000001)"),
       err(-32602, "gasLimit must be in (0, 20000000]")},
      // The value would be paid to an address the contract may not get.
      {"orv_deployContract", deploy_params(hex_of(kReturnsZero), R"(,"value":"1")"),
       err(-32602,
           "value must be 0 for a deployment: its contract address is known only once its block is applied; "
           "send the value with a call to the deployed contract")},
      // A block would mine these, charge their gas and fail their run: no "deploy" entry.
      {"orv_deployContract", deploy_params(hex_of(kWritesOnce)), err(-32001, kNoDeployEntry)},
      {"orv_deployContract",
       deploy_params(hex_of(vm::testing::contract(
           R"((func (export "deploy") (param i32) (result i32) (local.get 0)))"))),
       err(-32001, kNoDeployEntry)},
      {"orv_deployContract",
       deploy_params(
           hex_of(vm::testing::contract(R"((global (export "deploy") i32 (i32.const 0)))"))),
       err(-32001, kNoDeployEntry)},
      // The gas allowance alone is funded: 1,000,000 x 1,000,000,000.
      {"orv_deployContract", deploy_params(hex_of(kReturnsZero)),
       err(-32010, "insufficient balance: have 0 raw, need 1000000000000000 raw")},
      {"orv_upgradeContract", R"([{"from":"{A2}","target":"{A3}"}])",
       err(-32000, "contract {A3} not found on chain")},
      // The owner check comes before the code is looked at.
      {"orv_upgradeContract", R"([{"from":"{A2}","target":"{C4}"}])",
       err(-32000, "not contract owner: upgrade must be signed by the deployer {A1}")},
      {"orv_upgradeContract", R"([{"from":"{A1}","target":"{C4}"}])",
       err(-32602, "missing code (hex-encoded wasm bytecode)")},
      {"orv_callContract", R"([{"from":"{A1}","to":"{A3}","gasLimit":0}])",
       err(-32000, "contract {A3} not found on chain")},
      {"orv_callContract", R"([{"from":"{A1}","to":"{C4}","args":"abc"}])",
       err(-32602, "invalid hex for args: Odd number of digits")},
      {"orv_callContract", R"([{"from":"{A1}","to":"{C4}","gasPrice":5}])",
       err(-32602, std::string(kAmountFormHint))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.method << " " << c.params;

  // Empty code, and code of exactly the limit, get past the size check to the validator.
  for (const std::string& code : {std::string("0x"), std::string("0x0x") + at_limit}) {
    // The doubled prefix of the second text is stripped and does not count towards the size.
    // Neither text is a wasm module, so the validator refuses both with -32001, where the size
    // check would have answered -32602.
    const auto response =
        nlohmann::json::parse(call(state, "orv_deployContract", deploy_params(code)));
    EXPECT_EQ(response["error"]["code"], -32001) << response.dump();
    EXPECT_TRUE(
        response["error"]["message"].get<std::string>().starts_with("invalid wasm bytecode: "))
        << response.dump();
  }
}

TEST(ContractBuilders, FundTheValueAndTheGasAllowanceFromTheListedOutputsInOrder) {
  RpcState state;
  publish(state, kReturnsZero);
  // Defaults: 10^15 of gas allowance; both outputs are spent, the rest comes back as change.
  list_outputs(state, account(1), {"400000000000000", "800000000000000", "5000000000000000"});
  // The first output falls short of the allowance of 10^15 and the first two together reach 1.2 x
  // 10^15, so the run stops there. The third would have covered it alone, but outputs are taken as
  // listed and not by best fit.
  const auto call_answer =
      result_of(state, "orv_callContract", R"([{"from":"{A1}","to":"{C4}","value":5}])");
  // The raw member is hex with a 0x prefix, which is cut off before decoding.
  auto tx = core::Transaction::from_bytes(
      *core::decode_hex(call_answer["raw"].get<std::string>().substr(2)));
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->inputs.size(), 2u);
  ASSERT_EQ(tx->outputs.size(), 1u);  // a JSON number is no value: no value output
  // The change equals the full sum of both inputs. The gas allowance has to be covered by the
  // inputs but is not taken off the change when the transaction is built.
  EXPECT_EQ(tx->outputs[0], (core::TxOutput{account(1), core::Amount{1'200'000'000'000'000}, {}}));
  EXPECT_EQ(call_answer["txType"], "ContractExecution");
  EXPECT_EQ(call_answer["to"], kContract.to_string());

  // A deployment of value 0 is funded the same way, so it has inputs and passes validation.
  const auto deploy_answer =
      result_of(state, "orv_deployContract",
                deploy_params(hex_of(kReturnsZero), R"(,"gasLimit":1000,"gasPrice":"1")"));
  // The allowance is now 1,000 x 1, so the first output is enough and again comes back whole.
  tx = core::Transaction::from_bytes(
      *core::decode_hex(deploy_answer["raw"].get<std::string>().substr(2)));
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->inputs.size(), 1u);
  ASSERT_EQ(tx->outputs.size(), 1u);
  EXPECT_EQ(tx->outputs[0].amount, core::Amount{400'000'000'000'000});
  // The nonce of a new contract is the number of contracts already known. One is published, so the
  // answer is 1, and the address is derived from the sender and that number.
  EXPECT_EQ(deploy_answer["nonce"], 1);
  EXPECT_EQ(deploy_answer["contractAddress"],
            core::derive_contract_address(account(1), 1).to_string());

  // An upgrade with a value pays it to the target before the change.
  const auto upgrade_answer =
      result_of(state, "orv_upgradeContract",
                R"([{"from":"{A1}","target":"{C4}","code":")" + hex_of(kWritesOnce) +
                    R"(","value":"7","gasLimit":10,"gasPrice":"1"}])");
  // Here 10 of gas and 7 of value are needed, which the first output covers. The value does leave
  // the change: 400,000,000,000,000 - 7.
  tx = core::Transaction::from_bytes(
      *core::decode_hex(upgrade_answer["raw"].get<std::string>().substr(2)));
  ASSERT_TRUE(tx);
  ASSERT_EQ(tx->outputs.size(), 2u);
  EXPECT_EQ(tx->outputs[0], (core::TxOutput{kContract, core::Amount{7}, {}}));
  EXPECT_EQ(tx->outputs[1].amount, core::Amount{400'000'000'000'000 - 7});
  EXPECT_EQ(upgrade_answer["txType"], "ContractUpgrade");
  // The three requests carried no signature, so they return material to sign and queue nothing.
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// "deploy" returns 0; "call" stores "k" = "v".
const core::Bytes kStoresOnCall = vm::testing::contract(R"((memory (export "memory") 1)
  (data (i32.const 0) "kv")
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32)
    (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1)))
    (i32.const 0)))");

// Both phases of a building method: the signing request, then the same request signed by `who`.
nlohmann::json sign_and_submit(const RpcState& state, std::string_view method,
                               const std::string& request, const storage::testing::Signer& who) {
  // The request arrives as an object left open, without its last brace, so that this call can
  // close it as it is and the second can add the signature members first.
  const auto unsigned_answer = result_of(state, method, "[" + request + "}]");
  const auto signing_hash =
      core::decode_hex(unsigned_answer["signingHash"].get<std::string>().substr(2));
  EXPECT_TRUE(signing_hash);
  // An undecodable hash was already reported by the check above; signing empty bytes instead keeps
  // the helper from reading an empty optional.
  const core::Signature signature =
      core::sign_message(who.keypair.secret, signing_hash.value_or(core::Bytes{}));
  // The second call repeats the request unchanged, because the signature covers the hash that the
  // first call made from it. The views must not change between the two.
  return result_of(state, method,
                   "[" + request + R"(,"signatureHex":")" + core::to_hex(signature) +
                       R"(","pubkeyHex":")" + core::to_hex(who.public_key()) + "\"}]");
}

// Carries a deployment and then a call through the whole path: build, sign, queue, take from the
// queue, and apply to a real chain state. This shows that what the RPC side builds is what the
// chain accepts.
TEST(ContractBuilders, ASignedDeploymentOfValueZeroAndACallAreQueuedAndTheChainStateAppliesThem) {
  constexpr std::uint64_t kHeight = 12;
  const storage::testing::Signer alice = storage::testing::signer(0x31);
  storage::ChainState chain;
  // The chain stands one below kHeight, so that the deployment's block is the next one.
  chain.height = kHeight - 1;
  const auto deploy_coins =
      storage::testing::place_output(chain, 0x44, 0, alice.address, 1'000'000);
  // This second output exists on the chain but is not listed to the RPC state, so the deployment
  // has to be funded from the first.
  storage::testing::place_output(chain, 0x45, 0, alice.address, 1'000'000);
  const std::string from = R"({"from":")" + alice.address.to_string() + "\"";

  RpcState state;
  // The listing must match the output placed on the chain in hash, index and amount, or the built
  // transaction would spend something the chain does not have. 1,000,000 covers the allowance of
  // 50,000 x 2.
  state.spendable_utxos->set({{alice.address.to_string(),
                               {RpcUtxo{core::to_hex(deploy_coins.first.bytes), 0, "1000000"}}}});
  const auto deployed = sign_and_submit(
      state, "orv_deployContract",
      from + R"(,"code":")" + hex_of(kStoresOnCall) + R"(","gasLimit":50000,"gasPrice":"2")",
      alice);
  // A signed request that was accepted answers with a txHash; the dump shows the reason when it
  // was not.
  ASSERT_TRUE(deployed.contains("txHash")) << deployed.dump();
  auto queued = state.take_pending_transactions();
  ASSERT_EQ(queued.size(), 1u);
  // The hash told to the caller must be that of the queued transaction, since it is what the
  // caller can later look for.
  EXPECT_EQ("0x" + core::to_hex(queued[0].hash().bytes), deployed["txHash"].get<std::string>());
  auto outcome = chain.apply_block(storage::testing::block_at(kHeight, {queued[0]}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // A block can apply and still drop transactions, so success of the outcome alone does not show
  // that the deployment took effect.
  EXPECT_TRUE(outcome->dropped.empty());
  // No contract existed when the request was built, so the address comes from nonce 0.
  const core::Address address = core::derive_contract_address(alice.address, 0);
  EXPECT_EQ(deployed["contractAddress"], address.to_string());
  ASSERT_TRUE(chain.contracts.contains(address));
  EXPECT_EQ(chain.contracts.at(address).code, kStoresOnCall);
  EXPECT_EQ(chain.contracts.at(address).code_hash, core::contract_code_hash(kStoresOnCall));
  // The funding output is spent; the gas reserve came back as change and paid only the gas used.
  EXPECT_FALSE(chain.utxos.contains(deploy_coins));
  // Both outputs began with 2,000,000 in all, and the full allowance is 100,000. A balance above
  // 1,900,000 means that less than the allowance was charged.
  EXPECT_GT(chain.balance(alice.address).value, 2'000'000 - 2 * 50'000);

  // What the runtime would publish next: the contract, and the sender's unspent outputs (the gas
  // settlement has spent and replaced some of them).
  state.contract_metas->set({{address.to_string(), chain.contracts.at(address)}});
  RpcUtxoList unspent;
  // The first listing names an output that is now spent. The new one is collected from the chain
  // itself, with amounts turned into decimal text as the view holds them.
  for (const core::UtxoEntry* entry : storage::collect_unspent_outputs_of(chain, alice.address)) {
    unspent.insert(RpcUtxo{core::to_hex(entry->tx_hash.bytes), entry->output_index,
                           core::u128_to_decimal(entry->amount.value)});
  }
  state.spendable_utxos->set({{alice.address.to_string(), std::move(unspent)}});
  const auto called = sign_and_submit(
      state, "orv_callContract",
      from + R"(,"to":")" + address.to_string() + R"(","gasLimit":50000,"gasPrice":"2")", alice);
  ASSERT_TRUE(called.contains("txHash")) << called.dump();
  queued = state.take_pending_transactions();
  ASSERT_EQ(queued.size(), 1u);
  // The chain moved to kHeight with the deployment, so the call goes into the block after it.
  outcome = chain.apply_block(storage::testing::block_at(kHeight + 1, {queued[0]}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->dropped.empty());
  // Contract storage is keyed by address and key together. Finding "k" = "v" shows that the call
  // ran and its write was kept, not merely that the transaction was accepted.
  const auto stored = chain.contract_storage.find({address, core::Bytes{'k'}});
  ASSERT_NE(stored, chain.contract_storage.end());
  EXPECT_EQ(stored->second, core::Bytes{'v'});
}

// Two senders deploy from the same published views, to show that the address named at signing is a
// forecast which another deployment in the block can make wrong.
TEST(ContractBuilders, ADeploymentGetsTheCountOfItsTurnSoNoValueIsSentToTheAddressOfPhaseOne) {
  constexpr std::uint64_t kHeight = 12;
  const storage::testing::Signer alice = storage::testing::signer(0x31);
  const storage::testing::Signer bob = storage::testing::signer(0x32);
  storage::ChainState chain;
  chain.height = kHeight - 1;
  RpcState state;
  TextMap<RpcUtxoList> listed;
  // The tag goes into the placed output and moves on for each sender, so the two outputs do not
  // share a transaction hash.
  std::uint8_t tag = 0x50;
  for (const storage::testing::Signer* who : {&alice, &bob}) {
    const auto coins = storage::testing::place_output(chain, tag++, 0, who->address, 1'000'000);
    listed[who->address.to_string()].insert(RpcUtxo{core::to_hex(coins.first.bytes), 0, "1000000"});
  }
  state.spendable_utxos->set(std::move(listed));
  // Leaves the object open, as sign_and_submit expects; the extra members go in before the caller
  // closes it.
  const auto request = [](const storage::testing::Signer& who, const std::string& extra) {
    return R"({"from":")" + who.address.to_string() + R"(","code":")" + hex_of(kStoresOnCall) +
           R"(","gasLimit":50000,"gasPrice":"2")" + extra;
  };

  // Both are built from the same views, so both are told nonce 0; in one block the second one
  // applied finds the first's contract counted and gets nonce 1.
  const auto first = sign_and_submit(state, "orv_deployContract", request(alice, ""), alice);
  // The first deployment is already queued at this point, and the second is still told nonce 0:
  // the forecast counts published contracts and not pending ones.
  const auto second = sign_and_submit(state, "orv_deployContract", request(bob, ""), bob);
  EXPECT_EQ(first["nonce"], 0);
  EXPECT_EQ(second["nonce"], 0);
  auto queued = state.take_pending_transactions();
  ASSERT_EQ(queued.size(), 2u);
  // The block keeps the order of the queue, so alice's deployment is applied first. With swapped
  // transactions it would be bob who got the forecast address.
  const auto outcome = chain.apply_block(storage::testing::block_at(kHeight, std::move(queued)));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(outcome->dropped.empty());
  EXPECT_EQ(first["contractAddress"], core::derive_contract_address(alice.address, 0).to_string());
  EXPECT_TRUE(chain.contracts.contains(core::derive_contract_address(alice.address, 0)));
  EXPECT_EQ(second["contractAddress"], core::derive_contract_address(bob.address, 0).to_string());
  // Nothing exists at the address bob was told. His contract sits at the one derived from nonce 1,
  // because the nonce counts contracts of all owners.
  EXPECT_FALSE(chain.contracts.contains(core::derive_contract_address(bob.address, 0)));
  EXPECT_TRUE(chain.contracts.contains(core::derive_contract_address(bob.address, 1)));

  // So a value paid to the address of phase 1 could reach no contract: it is not built.
  const auto with_value = nlohmann::json::parse(
      call(state, "orv_deployContract", "[" + request(bob, R"(,"value":"5")") + "}]"));
  EXPECT_EQ(with_value["error"]["code"], -32602) << with_value.dump();
  EXPECT_TRUE(with_value["result"].is_null());
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// Exercises the scratch state that a dry run works on, directly and without a module: reads fall
// back to the given views, while writes, deletions and transfers stay inside the view object.
TEST(CallStateView, KeepsEveryChangeInItsOwnCopy) {
  const core::Address c = contract_at(1), other = contract_at(2), user = account(9);
  const core::Bytes k1{1}, k2{2}, k3{3};
  ContractStorageView storage{{c.to_string(), {{k1, {0xA}}, {k2, {}}}}};
  // The arguments are the storage of c, a balance of 5 for c, and code for other. The two
  // contracts have different parts filled in, so the lookups below also meet missing entries.
  CallStateView view(storage, {{c.to_string(), 5}}, {{other.to_string(), {0x00, 0x61}}});

  EXPECT_EQ(view.storage_read(c, k1), (core::Bytes{0xA}));
  EXPECT_TRUE(view.storage_has(c, k2));  // an empty value is present
  EXPECT_EQ(view.storage_read(c, k2), core::Bytes{});
  view.storage_write(c, k3, {0xB});
  EXPECT_EQ(view.storage_read(c, k3), (core::Bytes{0xB}));
  // The deleted key comes from the base storage, so the deletion has to hide the original value
  // and not fall through to it.
  view.storage_delete(c, k1);
  EXPECT_EQ(view.storage_read(c, k1), std::nullopt);
  EXPECT_FALSE(view.storage_has(c, k1));
  // A write after a deletion must bring the key back with the new value.
  view.storage_write(c, k1, {0xC});
  EXPECT_EQ(view.storage_read(c, k1), (core::Bytes{0xC}));
  // This key was written in the view and never stood in the base, so deleting it leaves nothing
  // behind.
  view.storage_delete(c, k3);
  EXPECT_FALSE(view.storage_has(c, k3));
  EXPECT_FALSE(view.storage_has(other, k1));  // keys are per contract

  // A refused transfer leaves both sides as they were: c keeps its 5 and the user stays at 0.
  const auto refused = view.transfer(c, user, core::Amount{7});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "insufficient balance: have 5, need 7");
  EXPECT_EQ(view.balance(c), core::Amount{5});
  EXPECT_EQ(view.balance(user), core::Amount{0});
  // A transfer to oneself must leave the balance alone. Working from two balances read beforehand
  // could end at 0 or at 10, depending on which was stored last.
  ASSERT_TRUE(view.transfer(c, c, core::Amount{5}));
  EXPECT_EQ(view.balance(c), core::Amount{5});
  ASSERT_TRUE(view.transfer(c, user, core::Amount{5}));
  EXPECT_EQ(view.balance(c), core::Amount{0});
  EXPECT_EQ(view.balance(user), core::Amount{5});
  // Neither account has a balance entry, and moving 0 between them still succeeds.
  ASSERT_TRUE(view.transfer(account(7), account(8), core::Amount{0}));

  EXPECT_EQ(view.contract_code(other), (core::Bytes{0x00, 0x61}));
  // Having storage and a balance does not give an address code; without a code entry the answer is
  // empty.
  EXPECT_EQ(view.contract_code(c), std::nullopt);
  EXPECT_EQ(view.checkpoint(), 0u);
  // The copy it was built from is untouched.
  EXPECT_EQ(storage.at(c.to_string()).at(k1), (core::Bytes{0xA}));
}

TEST(QueryContract, RunsOnACopySoOneQuerysWritesAreInvisibleToTheNext) {
  RpcState state;
  publish(state, kWritesOnce);
  const std::string params = R"([{"to":"{C4}","from":"{A2}","gasLimit":100000}])";
  // The module reverts when it finds "k". Had the first run's write reached the published storage,
  // the second answer would be a failure and not an equal one.
  const auto first = result_of(state, "orv_queryContract", params);
  const auto second = result_of(state, "orv_queryContract", params);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), 7u);
  EXPECT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["errorCode"], 0);
  EXPECT_TRUE(first["error"].is_null());
  // 6f6b is "ok" in hex, without a 0x prefix. The log below is in the same form: topic 74 is "t"
  // and data 64 is "d".
  EXPECT_EQ(first["returnData"], "6f6b");
  EXPECT_EQ(first["gasRefund"], 0);
  EXPECT_EQ(first["logs"],
            nlohmann::json::parse(
                sub(R"([{"blockHeight":0,"contract":"{C4}","data":"64","topics":["74"]}])")));
  // The published view itself is still empty, which checks the isolation directly and not just
  // through the second answer.
  EXPECT_TRUE(state.contract_storage->get().empty());

  // With "k" published the same contract reverts, and still lists what it did before.
  publish(state, kWritesOnce, {{kContract.to_string(), {{core::Bytes{'k'}, {}}}}});
  // The key is published with an empty value, which counts as present. A revert is reported inside
  // a normal result, with success false and code -3, and not as a JSON-RPC error.
  const auto reverted = result_of(state, "orv_queryContract", params);
  EXPECT_EQ(reverted["success"], false);
  EXPECT_EQ(reverted["errorCode"], -3);

  // The sender may be left out, but a null one is refused. The gas limits of 0 and 10,000,001 lie
  // just outside the two ends of the allowed range; the cap here is half that of a deployment.
  const std::vector<Case> cases = {
      {"orv_queryContract", "[1]", err(-32602, "Invalid params: expected JSON object { to, ... }")},
      {"orv_queryContract", R"([{"to":"{C4}","from":null}])",
       err(-32602, "missing or invalid address")},
      {"orv_queryContract", R"([{"to":"{C4}","gasLimit":0}])",
       err(-32602, "gasLimit must be in (0, 10000000]")},
      {"orv_queryContract", R"([{"to":"{C4}","gasLimit":10000001}])",
       err(-32602, "gasLimit must be in (0, 10000000]")},
      {"orv_queryContract", R"([{"to":"{A3}"}])", err(-32000, "contract {A3} not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params;
}

// Two exports give different answers, so the returned byte tells which one ran. Leaving the
// function out runs "call".
TEST(QueryContract, RunsTheExportItsFunctionNames) {
  RpcState state;
  // "get" answers "g", "call" answers "c".
  publish(state, vm::testing::contract(R"((memory (export "memory") 1)
  (data (i32.const 0) "gc")
  (func (export "get") (result i32) (drop (call $return_write (i32.const 0) (i32.const 1))) (i32.const 0))
  (func (export "call") (result i32) (drop (call $return_write (i32.const 1) (i32.const 1))) (i32.const 0)))"));
  struct Expect {
    std::string function;  // the "function" member, none when empty
    bool success;
    std::string return_data;
  };
  // In hex 63 is "c" and 67 is "g". The last name is not exported and leaves no return data.
  for (const Expect& e : {Expect{"", true, "63"}, Expect{"call", true, "63"},
                          Expect{"get", true, "67"}, Expect{"missing", false, ""}}) {
    // The empty name stands for a request without the member at all, not for one with an empty
    // text.
    const std::string member = e.function.empty() ? "" : R"(,"function":")" + e.function + "\"";
    const auto result =
        result_of(state, "orv_queryContract", R"([{"to":"{C4}","gasLimit":100000)" + member + "}]");
    EXPECT_EQ(result["success"], e.success) << e.function << result.dump();
    EXPECT_EQ(result["returnData"], e.return_data) << e.function;
    // An unknown export is a failed run whose result carries the reason. The expected text spells
    // out `missing`, so another failing case would need its own text.
    if (!e.success) {
      EXPECT_EQ(result["error"],
                "contract exports no `missing` with signature () -> i32 or () -> ()")
          << result.dump();
    }
  }
}

// The counter the contract guide of docs/rpc.md gives, as written there: its entry points run,
// and its "get" reads what "call" would count from.
TEST(QueryContract, TheGuidesCounterCountsFromItsStoredValue) {
  // In $load the answer of storage_read is compared with 8, the byte length of a stored count. An
  // absent key or a value of another length skips the copy, and the zero stored just before
  // remains as the count.
  const std::string counter = R"((module
  (import "env" "storage_read" (func $storage_read (param i32 i32) (result i32)))
  (import "env" "scratch_read" (func $scratch_read (param i32) (result i32)))
  (import "env" "storage_write" (func $storage_write (param i32 i32 i32 i32) (result i32)))
  (import "env" "return_write" (func $return_write (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "n")            ;; the key, at offset 0; the count lives at offset 8
  (func $load                           ;; reads "n" into offset 8 (0 when absent)
    (i64.store (i32.const 8) (i64.const 0))
    (if (i32.eq (call $storage_read (i32.const 0) (i32.const 1)) (i32.const 8))
      (then (drop (call $scratch_read (i32.const 8))))))
  (func (export "deploy") (result i32)
    (i64.store (i32.const 8) (i64.const 0))
    (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 8) (i32.const 8)))
    (i32.const 0))
  (func (export "call") (result i32)
    (call $load)
    (i64.store (i32.const 8) (i64.add (i64.load (i32.const 8)) (i64.const 1)))
    (drop (call $storage_write (i32.const 0) (i32.const 1) (i32.const 8) (i32.const 8)))
    (drop (call $return_write (i32.const 8) (i32.const 8)))
    (i32.const 0))
  (func (export "get") (result i32)
    (call $load)
    (drop (call $return_write (i32.const 8) (i32.const 8)))
    (i32.const 0))))";
  // The module is handed over as the bytes of its text and not as compiled wasm, and both the
  // query and the deployment check below take it in that form.
  const core::Bytes code(counter.begin(), counter.end());
  RpcState state;
  // The stored count is 5 as eight little-endian bytes, the layout that i64.load reads from
  // memory.
  publish(state, code,
          {{kContract.to_string(), {{core::Bytes{'n'}, core::Bytes{5, 0, 0, 0, 0, 0, 0, 0}}}}});
  const std::string to = R"([{"to":"{C4}","gasLimit":1000000)";
  struct Expect {
    std::string function;
    std::string return_data;
  };
  // The order of the cases matters: "deploy" writes a count of 0, yet "get" after it still answers
  // 5, since each query starts from the published storage. "call" answers 6, and "deploy" returns
  // no data.
  for (const Expect& e : {Expect{"deploy", ""}, Expect{"get", "0500000000000000"},
                          Expect{"call", "0600000000000000"}}) {
    const auto result =
        result_of(state, "orv_queryContract", to + R"(,"function":")" + e.function + "\"}]");
    EXPECT_EQ(result["success"], true) << e.function << result.dump();
    EXPECT_EQ(result["returnData"], e.return_data) << e.function;
  }
  // Its phase 1 gets past the deploy-entry check to the funding.
  EXPECT_EQ(call(state, "orv_deployContract", deploy_params("0x" + core::to_hex(code))),
            err(-32010, "insufficient balance: have 0 raw, need 1000000000000000 raw"));
}

TEST(EstimateGas, SuggestsAFifthMoreThanTheDryRunUsedWithinTheCap) {
  struct Suggestion {
    std::uint64_t used, suggested;
  };
  // The suggestion is used + used / 5 in whole numbers, held between 1 and 20,000,000. So 4 gains
  // nothing, 5 becomes 6, and 17,000,000 would give 20,400,000 but is capped. The largest 64-bit
  // figure must hit the cap too, not wrap around to a small number.
  for (const auto [used, suggested] : std::vector<Suggestion>{{0, 1},
                                                              {4, 4},
                                                              {5, 6},
                                                              {1'000'000, 1'200'000},
                                                              {17'000'000, 20'000'000},
                                                              {~std::uint64_t{0}, 20'000'000}}) {
    vm::ExecutionOutcome outcome;
    outcome.gas_used = used;
    EXPECT_EQ(gas_estimate_response(outcome)["suggestedGasLimit"], suggested) << used;
  }

  RpcState state;
  publish(state, kReturnsZero);
  // One call and one instruction make 1,001, and a fifth of that rounds down to 200, hence 1,201.
  const auto call_estimate = result_of(state, "orv_estimateGas", R"([{"to":"{C4}"}])");
  EXPECT_EQ(
      call_estimate,
      nlohmann::json::parse(
          R"({"error":null,"errorCode":0,"gasUsed":1001,"success":true,"suggestedGasLimit":1201})"));
  // A limit of 0 is accepted here, unlike in a query. The run fails with code -2 before any gas is
  // used, and the suggestion falls back to its minimum of 1.
  const auto starved = result_of(state, "orv_estimateGas", R"([{"to":"{C4}","gasLimit":0}])");
  EXPECT_EQ(starved["errorCode"], -2);
  EXPECT_EQ(starved["gasUsed"], 0);
  EXPECT_EQ(starved["suggestedGasLimit"], 1);

  // The deploy form runs the given module at the address the next deployment would get.
  const auto deploy_estimate =
      result_of(state, "orv_estimateGas",
                R"([{"from":"{A1}","to":"{A3}","code":")" + hex_of(kReturnsZero) + "\"}]");
  // The terms are the call, the charge per code byte, and the single instruction of "deploy".
  const std::uint64_t deploy_gas = 1'000 + 20 * kReturnsZero.size() + 1;
  EXPECT_EQ(deploy_estimate["gasUsed"], deploy_gas) << deploy_estimate.dump();
  EXPECT_EQ(deploy_estimate["suggestedGasLimit"], deploy_gas + deploy_gas / 5);

  // A code member that is null still selects the deploy form and is then refused as no hex string,
  // instead of being treated as absent. The last case has no code, so its target is looked up and
  // reported missing.
  const std::vector<Case> cases = {
      {"orv_estimateGas", "[]", err(-32602, "Invalid params: expected JSON object")},
      {"orv_estimateGas", R"([{"from":"{A1}","code":null}])",
       err(-32602, "code must be a hex string")},
      {"orv_estimateGas", R"([{"from":"{A1}","code":"0xabc"}])",
       err(-32602, "invalid code hex: Odd number of digits")},
      {"orv_estimateGas", R"([{"from":"{A1}","code":")" + std::string(2 * 131'073, 'a') + "\"}]",
       err(-32602, "code too large: 131073 bytes > MAX_CONTRACT_CODE_SIZE 131072")},
      {"orv_estimateGas", R"([{"to":"{A3}"}])", err(-32000, "contract {A3} not found")},
  };
  // The failure message is cut to 60 characters because one of the requests carries 262,146 hex
  // digits.
  for (const auto& c : cases)
    EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params.substr(0, 60);

  // A module that does not compile is a failed run, not an error.
  const auto broken = result_of(state, "orv_estimateGas", R"([{"from":"{A1}","code":"0x0061"}])");
  // Two bytes are no complete module. Code -1 sets this failure apart from running out of gas, -2,
  // and from a revert, -3.
  EXPECT_EQ(broken["success"], false);
  EXPECT_EQ(broken["errorCode"], -1);
}

TEST(ContractViews, ShowTheRecordAndTheLogsOfOneContract) {
  RpcState state;
  // One log has a topic and data and the other has neither, so the answer must show empty members
  // as an empty text and an empty array. Their heights, 8 and 9, show that the listed order is
  // kept.
  core::ContractLog log{kContract, {{0x01}}, {0xFF}, 8};
  publish(state, kReturnsZero, {}, {log, core::ContractLog{kContract, {}, {}, 9}});
  const core::ContractMeta meta = meta_of(kReturnsZero, account(1));
  const nlohmann::json code = result_of(state, "orv_getContractCode", R"(["{C4}"])");
  // The whole object is compared, so an added or lost member fails. The code is plain hex while
  // the two hashes carry 0x, and the deposit is text because it does not fit a 64-bit number.
  EXPECT_EQ(code,
            (nlohmann::json{
                {"abi", ""},
                {"address", kContract.to_string()},
                {"code", core::to_hex(kReturnsZero)},
                {"codeHash", "0x" + core::to_hex(core::contract_code_hash(kReturnsZero).bytes)},
                {"codeLength", kReturnsZero.size()},
                {"createdHeight", 9},
                {"deposit", "1180591620717411303427"},
                {"nonce", 0},
                {"owner", account(1).to_string()},
                {"storageRoot", "0x" + std::string(64, '0')}}));
  // For an address without a contract the two views differ: the logs answer an empty list with a
  // count of 0, while the code view answers an error.
  const std::vector<Case> cases = {
      {"orv_getContractLogs", R"(["{C4}"])",
       ok(R"({"address":"{C4}","count":2,"logs":[{"blockHeight":8,"data":"ff","topics":["01"]},)"
          R"({"blockHeight":9,"data":"","topics":[]}]})")},
      {"orv_getContractLogs", R"(["{A3}"])", ok(R"({"address":"{A3}","count":0,"logs":[]})")},
      {"orv_getContractCode", R"(["{A3}"])", err(-32000, "contract {A3} not found")},
      {"orv_getContractCode", "[42]", err(-32602, "Invalid params: expected contract address")},
      {"orv_getContractLogs", "[]", err(-32602, "Invalid params: expected contract address")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.method << c.params;
  const auto bad = nlohmann::json::parse(call(state, "orv_getContractCode", R"(["nope"])"));
  // The prefix alone is checked, as the words after it come from the address parser.
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("Invalid contract address: "))
      << bad.dump();
}

}  // namespace
}  // namespace orvane::rpc
