// Every reader of an address parameter reports a text the parser refuses with the parser's words
// once: a wallet shows these messages to a person, and "invalid address X: Invalid address: …"
// reads as two faults.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inline_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;

enum class Detail {
  Words,  // the parser's own words only: the reader's prefix already says "invalid address"
  Display,  // the parser's display form ("Invalid address: " and its words) after a prefix naming the role
};

struct Reader {
  std::string method;
  std::string params;  // JSON array text; {X} stands for the refused address text
  std::string prefix;  // the reader's own words before the parser's; {X} as above
  Detail detail;
};

std::string with_text(std::string text, const std::string& address) {
  for (auto at = text.find("{X}"); at != std::string::npos;
       at = text.find("{X}", at + address.size())) {
    text.replace(at, 3, address);
  }
  return text;
}

std::size_t count_folded(std::string text, std::string_view words) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t count = 0;
  for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++count;
  return count;
}

TEST(AddressParamTexts, EveryReaderSaysTheParseErrorOnce) {
  std::string bad_checksum = fixtures::account(1).to_string();
  bad_checksum.back() = bad_checksum.back() == '0' ? '1' : '0';
  // A wrong prefix, a wrong length, a hex fault and a checksum fault: the prefix and length words
  // themselves begin "Invalid address", which a reader's prefix must not repeat either.
  const std::vector<std::string> refused = {"ov", "ov1", "ov1zz", "OV1" + bad_checksum.substr(3),
                                            bad_checksum};

  const std::vector<Reader> readers = {
      {"orv_getBalance", R"(["{X}"])", "invalid address {X}: ", Detail::Words},
      {"eth_getBalance", R"(["{X}", "latest"])", "invalid address {X}: ", Detail::Words},
      {"orv_unstake", R"([{"from":"{X}"}])", "invalid address {X}: ", Detail::Words},
      {"orv_delegate", R"([{"from":"{X}","delegate":"{A2}"}])",
       "invalid address {X}: ", Detail::Words},
      {"orv_delegate", R"([{"from":"{A1}","delegate":"{X}"}])",
       "invalid address {X}: ", Detail::Words},
      {"orv_deployContract", R"([{"from":"{X}","code":"0x00"}])",
       "invalid address {X}: ", Detail::Words},
      {"orv_queryContract", R"([{"to":"{X}"}])", "invalid address {X}: ", Detail::Words},
      {"orv_submitSlashEvidence", R"([{"from":"{X}","offender":"{A2}","offense":"Downtime"}])",
       "invalid address {X}: ", Detail::Words},
      {"orv_getStake", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getElectionWeight", R"(["{X}"])", "Invalid address: ", Detail::Words},
      // These five answered a mistyped address with an empty account.
      {"orv_getUtxos", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getTransactions", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getLockedBalance", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getDelegations", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getActivityPoints", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getVeInfo", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getVotingPower", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getGovernanceRewards", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_getSlashRecords", R"(["{X}"])", "Invalid address: ", Detail::Words},
      {"orv_requestStepsVoucher", R"(["{X}", 10])", "Invalid address: ", Detail::Words},
      {"orv_getContractStorage", R"(["{X}"])", "Invalid contract address: ", Detail::Display},
      {"orv_getContractCode", R"(["{X}"])", "Invalid contract address: ", Detail::Display},
      {"orv_sendTransactionJson", R"(["{X}","to","1",[],[]])",
       "Invalid from address: ", Detail::Display},
      {"orv_startMining", R"(["{X}"])", "Invalid miner address: ", Detail::Display},
  };

  const RpcState state;
  for (const Reader& reader : readers) {
    for (const std::string& text : refused) {
      const auto parse_error = core::Address::from_str(text);
      ASSERT_FALSE(parse_error) << text;
      const std::string words = parse_error.error().message();
      const std::string said = with_text(reader.prefix, text);
      const std::string expected =
          said + (reader.detail == Detail::Words ? words : parse_error.error().to_string());
      const std::string context = reader.method + " " + with_text(reader.params, text);
      EXPECT_EQ(call(state, reader.method, with_text(reader.params, text)), err(-32602, expected))
          << context;
      // Beside the parser's own words, the message says once that an address was refused.
      EXPECT_EQ(count_folded(expected.substr(0, expected.size() - words.size()), "invalid address"),
                1u)
          << context;
    }
  }
}

}  // namespace
}  // namespace orvane::rpc
