/*
 * Checks which transactions Transaction::validate accepts, which message it gives for a broken
 * rule, and which rule wins when several are broken. Each table row builds its own transaction,
 * usually by changing a few fields of the valid_of or system_call baseline, and expect_rule
 * validates it and compares the outcome. The remaining tests cover the kind predicates that group
 * transactions, the recognition of a system contract call, and the two hashes. In those, the
 * signature must affect the transaction's id but not the hash that is signed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/records/transaction.h"
#include "transaction_fixtures.h"

namespace orvane::core {
namespace {

using fixtures::account;
using fixtures::filled_hash;
using T = TransactionType;

// Two inputs count as the same when hash and index match. Equal fill and index therefore make a
// duplicate, whatever unlock data is passed.
TxInput input(std::uint8_t fill, std::uint32_t index = 0, Bytes unlock = {}) {
  return TxInput{filled_hash(fill), index, std::move(unlock)};
}

TxOutput output(u128 amount) { return TxOutput{account(0x51), Amount{amount}, {}}; }

// A transaction that passes every rule: one input, one output of 1 base unit, a timestamp.
Transaction valid_of(TransactionType kind) {
  // The single input suits ordinary kinds, but coinbase and validator kinds are refused because of
  // it. Their passing cases have to clear the inputs first.
  Transaction tx = Transaction{}.with_type(std::move(kind));
  tx.inputs = {input(1)};
  tx.outputs = {output(1)};
  // Gas limit and price are left at zero, so a contract case meets the gas rules only through the
  // fields it sets itself.
  tx.timestamp = 1'700'000'000;
  return tx;
}

// Only target and value vary, because they are the payload fields that decide whether an execution
// is a system contract call.
T::ContractExecution exec_of(Address target, u128 value) {
  return T::ContractExecution{ContractExecPayload{target, "run", {}, Amount{value}}};
}

// The code is filler of the wanted length; the cases built on it test its size, not its content.
T::ContractDeployment deploy_of(std::size_t code_size) {
  return T::ContractDeployment{
      ContractDeployPayload{Bytes(code_size, 0x01), std::nullopt, std::nullopt, {}, Amount{}}};
}

T::ContractUpgrade upgrade_of(std::size_t code_size) {
  return T::ContractUpgrade{
      ContractUpgradePayload{account(9), Bytes(code_size, 0x01), std::nullopt, Amount{}}};
}

// A call of the system contract with nothing else: no inputs, outputs, price or value.
Transaction system_call() {
  Transaction tx = Transaction{}.with_type(exec_of(system_contract_address(), 0));
  tx.gas_limit = 1000;
  // A system call may go without inputs and outputs, but a zero timestamp would still be refused.
  tx.timestamp = 1;
  return tx;
}

struct RuleCase {
  const char* what;
  // A function rather than a finished transaction, so large cases such as the 131072-byte deploy
  // are built only when their row runs.
  std::function<Transaction()> build;
  std::string error;  // empty: valid
};

const std::string kCoinbaseInputs = "Coinbase transaction must have no inputs";
// One message shared by the lease, register and deregister kinds.
const std::string kValidatorInputs = "Validator management tx must have no inputs";
const std::string kNeedsInput = "Non-coinbase transaction must have at least one input";
const std::string kNeedsOutput = "Transaction must have at least one output";
const std::string kDuplicate = "Duplicate input in transaction";
const std::string kZeroAmount = "Output amount cannot be zero";
// The product must fit in 128 bits; its largest allowed value is 2^128 - 1.
const std::string kGasOverflow = "gas cost overflow (gas_limit * gas_price)";
const std::string kTimestamp = "Invalid timestamp";

// An empty error means the transaction must pass. Otherwise the kind, the bare message and the
// prefixed text are all compared, so a change to either form shows up.
void expect_rule(const RuleCase& c) {
  SCOPED_TRACE(c.what);
  const Transaction tx = c.build();
  const Result<void> result = tx.validate();
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return;
  }
  // ASSERT returns only from this helper, so the loops that call it go on to the remaining rows.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidTransaction);
  EXPECT_EQ(result.error().message(), c.error);
  EXPECT_EQ(result.error().to_string(), "Invalid transaction: " + c.error);
}

// Limits are tested on both sides where they lie: gas 20000000 passes and 20000001 fails, code of
// 131072 bytes passes and 131073 fails. Rows with an empty error show which kinds a rule leaves
// alone.
TEST(TransactionValidate, EachRuleAndItsBoundaries) {
  const RuleCase cases[] = {
      {"plain transfer", [] { return valid_of(T::Transfer{}); }, ""},
      {"coinbase with an input", [] { return valid_of(T::Coinbase{}); }, kCoinbaseInputs},
      {"coinbase without inputs or outputs",
       [] {
         Transaction tx = valid_of(T::Coinbase{});
         tx.inputs.clear();
         tx.outputs.clear();
         return tx;
       },
       ""},
      {"coinbase with an output of 0",
       [] {
         Transaction tx = valid_of(T::Coinbase{});
         tx.inputs.clear();
         // Coinbase may have no outputs at all, but one that is present must still have a nonzero
         // amount.
         tx.outputs = {output(0)};
         return tx;
       },
       kZeroAmount},
      {"lease with an input", [] { return valid_of(T::RegisterValidatorLease{500}); },
       kValidatorInputs},
      {"register with an input", [] { return valid_of(T::RegisterValidator{1}); },
       kValidatorInputs},
      {"deregister with an input", [] { return valid_of(T::DeregisterValidator{}); },
       kValidatorInputs},
      {"lease without inputs or outputs",
       [] {
         Transaction tx = valid_of(T::RegisterValidatorLease{500});
         tx.inputs.clear();
         tx.outputs.clear();
         return tx;
       },
       ""},
      {"vote with inputs and an output of 0",
       [] {
         Transaction tx = valid_of(T::GovernanceVote{Bytes(33, 1)});
         // The zero amount rule does not reach GovernanceVote. The next row shows that the
         // duplicate rule does.
         tx.outputs = {output(0)};
         return tx;
       },
       ""},
      {"vote with a repeated input",
       [] {
         Transaction tx = valid_of(T::GovernanceVote{});
         tx.inputs = {input(1, 0), input(1, 0)};
         return tx;
       },
       kDuplicate},
      {"transfer without inputs",
       [] {
         Transaction tx = valid_of(T::Transfer{});
         tx.inputs.clear();
         return tx;
       },
       kNeedsInput},
      {"stake without inputs",
       [] {
         Transaction tx = valid_of(T::Stake{});
         tx.inputs.clear();
         return tx;
       },
       kNeedsInput},
      {"transfer without outputs",
       [] {
         Transaction tx = valid_of(T::Transfer{});
         tx.outputs.clear();
         return tx;
       },
       kNeedsOutput},
      {"same input twice, different unlock data",
       [] {
         Transaction tx = valid_of(T::Transfer{});
         // The repeated pair is hash 1 with index 3, and another input sits between the two. A
         // check that compared only neighbours, or counted unlock data as part of the identity,
         // would miss it.
         tx.inputs = {input(1, 3, {1}), input(2, 0), input(1, 3, {2})};
         return tx;
       },
       kDuplicate},
      {"same hash, different indexes",
       [] {
         Transaction tx = valid_of(T::Transfer{});
         tx.inputs = {input(1, 0), input(1, 1)};
         return tx;
       },
       ""},
      {"second output of 0",
       [] {
         Transaction tx = valid_of(T::Transfer{});
         // The first output is valid, so this fails only if the check goes on past it.
         tx.outputs.push_back(output(0));
         return tx;
       },
       kZeroAmount},
      {"gas fields of a transfer are not looked at",
       [] {
         Transaction tx = valid_of(T::Transfer{});
         // These values would break both the overflow rule and the gas cap in a contract kind; a
         // transfer passes with them.
         tx.gas_limit = ~std::uint64_t{0};
         tx.gas_price = kU128Max;
         return tx;
       },
       ""},
      {"exec with gas_limit 2 and price 2^127",
       [] {
         Transaction tx = valid_of(exec_of(account(9), 0));
         tx.gas_limit = 2;
         // 2 * 2^127 is 2^128, the smallest product that no longer fits. The next row's 1 * (2^128
         // - 1) is the largest that does.
         tx.gas_price = u128{1} << 127;
         return tx;
       },
       kGasOverflow},
      {"exec with gas_limit 1 and price 2^128 - 1",
       [] {
         Transaction tx = valid_of(exec_of(account(9), 0));
         tx.gas_limit = 1;
         tx.gas_price = kU128Max;
         return tx;
       },
       ""},
      {"exec with gas_limit 0 and any price",
       [] {
         Transaction tx = valid_of(exec_of(account(9), 0));
         tx.gas_price = kU128Max;
         return tx;
       },
       ""},
      {"exec at the gas cap",
       [] {
         Transaction tx = valid_of(exec_of(account(9), 0));
         tx.gas_limit = 20'000'000;
         return tx;
       },
       ""},
      {"exec above the gas cap",
       [] {
         Transaction tx = valid_of(exec_of(account(9), 0));
         tx.gas_limit = 20'000'001;
         return tx;
       },
       "contract exec gas_limit 20000001 exceeds cap 20000000"},
      {"deploy above the gas cap",
       [] {
         Transaction tx = valid_of(deploy_of(10));
         tx.gas_limit = 20'000'001;
         return tx;
       },
       "contract deploy gas_limit 20000001 exceeds cap 20000000"},
      {"upgrade far above the gas cap, price 0",
       [] {
         Transaction tx = valid_of(upgrade_of(10));
         // With the price at zero the cost is 0 and cannot overflow, so even the largest gas limit
         // reaches the cap rule.
         tx.gas_limit = ~std::uint64_t{0};
         return tx;
       },
       "contract upgrade gas_limit 18446744073709551615 exceeds cap 20000000"},
      {"deploy of exactly 131072 bytes", [] { return valid_of(deploy_of(131'072)); }, ""},
      {"deploy of 131073 bytes", [] { return valid_of(deploy_of(131'073)); },
       "contract code 131073 bytes exceeds cap 131072"},
      {"upgrade of 131073 bytes", [] { return valid_of(upgrade_of(131'073)); },
       "contract code 131073 bytes exceeds cap 131072"},
      {"zero timestamp",
       [] {
         Transaction tx = valid_of(T::Transfer{});
         tx.timestamp = 0;
         return tx;
       },
       kTimestamp},
      {"system contract call", system_call, ""},
      {"system contract call with value 1",
       [] {
         Transaction tx = system_call();
         // Any value removes the system call exemption, and the transaction is then held to the
         // ordinary rule that it needs an input.
         tx.tx_type = exec_of(system_contract_address(), 1);
         return tx;
       },
       kNeedsInput},
      {"system contract call with a gas price",
       [] {
         Transaction tx = system_call();
         tx.gas_price = 1;
         return tx;
       },
       kNeedsInput},
      {"system contract call above the gas cap",
       [] {
         Transaction tx = system_call();
         // The exemption covers missing inputs and outputs, not gas: the cap applies as to any
         // other execution.
         tx.gas_limit = 20'000'001;
         return tx;
       },
       "contract exec gas_limit 20000001 exceeds cap 20000000"},
      {"system contract call with a zero output",
       [] {
         Transaction tx = system_call();
         tx.outputs = {output(0)};
         return tx;
       },
       kZeroAmount},
      {"call of an account with the system contract's payload",
       [] {
         Transaction tx = system_call();
         // The payload is the same but the address is of the account type, so matching the payload
         // alone would wrongly grant the exemption.
         tx.tx_type =
             exec_of(Address::account_from_payload(system_contract_address().payload()), 0);
         return tx;
       },
       kNeedsInput},
  };
  for (const RuleCase& c : cases) expect_rule(c);
}

// Where several rules are broken, the earlier rule is the one reported.
TEST(TransactionValidate, TheFirstBrokenRuleIsReported) {
  // Together the rows fix this order: the kind's input rule, missing output, duplicates, zero
  // amounts, gas overflow, gas cap, code cap, timestamp. Moving a check in validate changes which
  // message callers see.
  const RuleCase cases[] = {
      {"coinbase inputs before duplicates, zero amounts and timestamp",
       [] {
         Transaction tx = Transaction{}.with_type(T::Coinbase{});
         tx.inputs = {input(1), input(1)};
         tx.outputs = {output(0)};
         return tx;
       },
       kCoinbaseInputs},
      {"validator inputs before duplicates and timestamp",
       [] {
         Transaction tx = Transaction{}.with_type(T::DeregisterValidator{});
         tx.inputs = {input(1), input(1)};
         return tx;
       },
       kValidatorInputs},
      {"missing input before missing output and timestamp",
       [] { return Transaction{}.with_type(T::Transfer{}); }, kNeedsInput},
      {"missing output before duplicates and timestamp",
       [] {
         Transaction tx = Transaction{}.with_type(T::Transfer{});
         tx.inputs = {input(1), input(1)};
         return tx;
       },
       kNeedsOutput},
      {"duplicates before zero amounts",
       [] {
         Transaction tx = valid_of(T::Transfer{});
         tx.inputs = {input(1), input(1)};
         tx.outputs = {output(0)};
         return tx;
       },
       kDuplicate},
      {"zero amount before gas overflow",
       [] {
         Transaction tx = valid_of(exec_of(account(9), 0));
         tx.outputs = {output(0)};
         tx.gas_limit = 30'000'000;
         // 30000000 * (2^128 - 1) overflows and the limit is above the cap as well, yet the zero
         // output must be reported first.
         tx.gas_price = kU128Max;
         return tx;
       },
       kZeroAmount},
      {"gas overflow before the gas cap",
       [] {
         Transaction tx = valid_of(deploy_of(200'000));
         tx.gas_limit = 30'000'000;
         tx.gas_price = kU128Max;
         return tx;
       },
       kGasOverflow},
      {"gas cap before the code cap",
       [] {
         Transaction tx = valid_of(deploy_of(200'000));
         // The price stays zero here, unlike in the row before, so overflow is out of the way and
         // the gas cap is compared with the oversized code.
         tx.gas_limit = 30'000'000;
         return tx;
       },
       "contract deploy gas_limit 30000000 exceeds cap 20000000"},
      {"code cap before the timestamp",
       [] {
         Transaction tx = valid_of(upgrade_of(200'000));
         tx.timestamp = 0;
         return tx;
       },
       "contract code 200000 bytes exceeds cap 131072"},
  };
  for (const RuleCase& c : cases) expect_rule(c);
}

// Each predicate is gathered into a bit mask with one bit per kind index, so a kind wrongly added
// to or dropped from a set changes the number. The 22 kinds fit in 32 bits.
TEST(TransactionValidate, KindSetsAndTheSystemContractAddress) {
  const auto samples = fixtures::sample_of_every_kind();
  std::uint32_t input_optional = 0;
  std::uint32_t contract = 0;
  std::uint32_t validator = 0;
  for (const auto& s : samples) {
    input_optional |= std::uint32_t{is_input_optional_kind(s.kind)} << s.kind.index();
    contract |= std::uint32_t{is_contract_kind(s.kind)} << s.kind.index();
    validator |= std::uint32_t{is_validator_kind(s.kind)} << s.kind.index();
  }
  // 3, 4, 7, 8, 9, 12, 13, 16, 17, 19, 20, 21.
  EXPECT_EQ(input_optional, (1u << 3) | (1u << 4) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 12) |
                                (1u << 13) | (1u << 16) | (1u << 17) | (1u << 19) | (1u << 20) |
                                (1u << 21));
  // The same set as one number: bits 3 and 4 give 0x18, bits 7 to 9 give 0x380, and so on up to
  // bits 20 and 21.
  EXPECT_EQ(input_optional, 0x3B3398u);
  EXPECT_EQ(contract, (1u << 14) | (1u << 15) | (1u << 18));
  EXPECT_EQ(validator, (1u << 7) | (1u << 8) | (1u << 9));
  // Every validator kind must also be input-optional. Otherwise such a transaction would be
  // refused with an input and without one.
  EXPECT_EQ(input_optional & validator, validator);

  const Address& system = system_contract_address();
  EXPECT_EQ(system.to_string(), kSystemContractAddressText);
  EXPECT_EQ(system.type(), kAddressTypeContract);
  EXPECT_EQ(system.version(), 1);

  EXPECT_TRUE(system_call().is_system_contract_call());
  // Outputs, gas limit, function, args and witness play no part.
  Transaction loaded = system_call();
  loaded.outputs = {output(5)};
  // This limit is far above the cap, so validate would refuse the transaction. The predicate only
  // says what kind of call it is, not whether it is valid.
  loaded.gas_limit = ~std::uint64_t{0};
  loaded.signature = Bytes(96, 1);
  loaded.tx_type.get_if<T::ContractExecution>()->payload->function = "anything";
  loaded.tx_type.get_if<T::ContractExecution>()->payload->args = {1, 2, 3};
  EXPECT_TRUE(loaded.is_system_contract_call());
  Transaction with_input = system_call();
  // A single input is enough to make it an ordinary execution.
  with_input.inputs = {input(1)};
  EXPECT_FALSE(with_input.is_system_contract_call());
  EXPECT_FALSE(Transaction{}.with_type(T::Transfer{}).is_system_contract_call());

  EXPECT_TRUE(Transaction{}.with_type(T::Coinbase{}).is_coinbase());
  EXPECT_FALSE(Transaction{}.with_type(T::ZelvanceSubmission{}).is_coinbase());
}

TEST(TransactionIdentity, WitnessChangesTheIdButNotTheSigningHash) {
  const Transaction base = testing::rich_transaction(T::Transfer{});
  Transaction resigned = base;
  // Flips the lowest bit of the first signature byte, 0xC6 to 0xC7. The fixture always sets a
  // signature, so the optional holds a value here.
  resigned.signature->front() ^= 1;
  EXPECT_NE(resigned.hash(), base.hash());
  EXPECT_EQ(resigned.signing_hash(), base.signing_hash());

  Transaction unsigned_tx = base;
  unsigned_tx.signature.reset();
  EXPECT_EQ(unsigned_tx.signing_hash(), base.signing_hash());
  // Without a signature both hashes cover the same content, so they must be equal. With one they
  // differ, as the next check shows.
  EXPECT_EQ(unsigned_tx.hash(), unsigned_tx.signing_hash());
  EXPECT_NE(base.hash(), base.signing_hash());

  // Each change touches something other than the signature, so both hashes must move. The
  // fixture's shielded_data is present but empty, so resetting it tests that empty and absent hash
  // differently.
  const std::function<void(Transaction&)> changes[] = {
      [](Transaction& tx) { tx.sender = account(0x01); },
      [](Transaction& tx) { tx.memo->push_back(0); },
      [](Transaction& tx) { tx.shielded_data.reset(); },
      [](Transaction& tx) { tx.nonce += 1; },
      [](Transaction& tx) { tx.zelvance_proofs[0].quality_score += 1; },
      [](Transaction& tx) { tx.tx_type = T::Coinbase{}; },
  };
  for (const auto& change : changes) {
    // A fresh copy for each change, so that one change cannot hide that the next has no effect.
    Transaction changed = base;
    change(changed);
    EXPECT_NE(changed.hash(), base.hash());
    EXPECT_NE(changed.signing_hash(), base.signing_hash());
  }
}

}  // namespace
}  // namespace orvane::core
