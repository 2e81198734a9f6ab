// docs/rpc.md is the reference an operator or wallet writer reads: every name the node serves is
// in it, written as code, and it names nothing the node does not serve.
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "rpc/method_table.h"

namespace orvane::rpc {
namespace {

std::string read_docs() {
  std::ifstream in(RPC_DOCS_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RpcDocs, EveryServedNameIsDocumentedAndEveryDocumentedNameIsServed) {
  const std::string docs = read_docs();
  ASSERT_FALSE(docs.empty()) << RPC_DOCS_PATH;
  std::set<std::string> served;
  for (const MethodRow& row : method_table()) {
    served.insert(std::string(row.name));
    const std::string quoted = std::string("`").append(row.name).append("`");
    EXPECT_NE(docs.find(quoted), std::string::npos) << row.name << " is not in docs/rpc.md";
  }
  const std::regex documented("`((orv|eth)_[A-Za-z]+)`");
  for (auto it = std::sregex_iterator(docs.begin(), docs.end(), documented);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(served.contains((*it)[1].str()))
        << (*it)[1].str() << " is documented but not served";
  }
}

}  // namespace
}  // namespace orvane::rpc
