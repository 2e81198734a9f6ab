// Secrets as an operator has them: the hex digits in the forms people paste, the printout of
// `rezevav key generate`, and the secret file created once with mode 0600.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "tests/tools/tools_fixture.h"
#include "tools/miner_key.h"

namespace orvane::tools {
namespace {

// A fixed seed gives the same key on every run, so the texts built from it below are repeatable.
const core::Keypair kPair = core::keypair_from_seed(core::Bytes{7});

std::string hex_of_secret() { return core::to_hex(kPair.secret); }

TEST(MinerKey, AcceptedSecretTexts) {
  const std::string hex = hex_of_secret();
  std::string upper = hex;
  // The inner cast keeps the argument within the range std::toupper is defined for, even where
  // char is signed; digits pass through unchanged and only a to f become capitals.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Here the secret is surrounded by other hex: the public key comes before it and its own label
  // contains the number 64. Collecting every hex digit in the text would therefore give the wrong
  // key, so the parser has to find the value behind the secret's label.
  const std::string printout =
      "Address: " + core::address_from_public_key(kPair.public_key).to_string() +
      "\nPublic key: " + core::to_hex(kPair.public_key) +
      "\nSecret key (private, 64 hex chars): " + hex +
      "\nWARNING: Keep your secret key safe! Anyone with it controls the address.\n";
  // The fifth text breaks the key after 30 digits, as a wrapped line would, with blanks before and
  // a tab after; the 30 and 34 digits must join to the full 64.
  const std::vector<std::string> texts = {hex,
                                          hex + "\n",
                                          "0x" + hex,
                                          upper,
                                          "  " + hex.substr(0, 30) + "\n" + hex.substr(30) + "\t",
                                          printout};
  for (const std::string& text : texts) {
    const auto secret = parse_secret_text(text);
    ASSERT_TRUE(secret.has_value()) << text;
    EXPECT_EQ(*secret, kPair.secret) << text;
  }
}

TEST(MinerKey, RefusedSecretTextsAreNeverQuoted) {
  const std::string hex = hex_of_secret();
  // In order: nothing at all, one digit short, two digits too many, two characters that are not
  // hex, a doubled prefix, and a printout label whose own line holds no key although the next line
  // does.
  const std::vector<std::string> texts = {
      "",           hex.substr(0, 63),
      hex + "00",   "zz" + hex.substr(2),
      "0x0x" + hex, "Secret key (private, 64 hex chars): \n" + hex};
  for (const std::string& text : texts) {
    const auto secret = parse_secret_text(text);
    ASSERT_FALSE(secret.has_value()) << text;
    // substr throws when its start lies past the end, which the empty text would cause; 16
    // characters are what a full 12-character fragment from offset 4 needs. In the doubled-prefix
    // text, offset 4 is the key's first digit.
    if (text.size() >= 16) {
      EXPECT_EQ(secret.error().message().find(text.substr(4, 12)), std::string::npos) << text;
    }
  }
}

TEST(MinerKey, SecretFileIsCreatedOnceWithOwnerOnlyAccess) {
  testing::TestDir dir("miner-key");
  std::filesystem::create_directories(dir.path);
  const auto path = dir.path / kMinerSecretFileName;

  const auto created = load_or_create_secret_file(path);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(testing::file_mode(path), 0600u);
  // No temporary sibling may remain once the call returns, since it could hold a second copy of
  // the secret.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(created->public_key, core::public_key_from_secret(created->secret));

  // The same call on the now existing file has to read it back; a newly generated pair would
  // differ from the first.
  const auto loaded = load_or_create_secret_file(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, *created);
  EXPECT_EQ(account_of_secret(loaded->secret), core::address_from_public_key(created->public_key));
}

TEST(MinerKey, WantedKeyIsWrittenOnceAndAnotherIsRefusedLater) {
  testing::TestDir dir("miner-key-wanted");
  std::filesystem::create_directories(dir.path);
  const auto path = dir.path / kMinerSecretFileName;

  const auto created = load_or_create_secret_file(path, kPair.secret);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, kPair);
  EXPECT_EQ(testing::file_mode(path), 0600u);
  // Asking again for the key already on file succeeds, so a start-up that passes its key each time
  // can be repeated.
  EXPECT_TRUE(load_or_create_secret_file(path, kPair.secret).has_value());

  const core::Keypair other = core::keypair_from_seed(core::Bytes{8});
  EXPECT_FALSE(load_or_create_secret_file(path, other.secret).has_value());
  // Read straight from disk, because the refusal alone would not show whether the other key had
  // been written first.
  const auto kept = read_secret_file(path);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, kPair.secret);
}

TEST(MinerKey, DamagedSecretFileIsAnErrorAndStaysAsItIs) {
  testing::TestDir dir("miner-key-bad");
  std::filesystem::create_directories(dir.path);
  const auto path = dir.path / kMinerSecretFileName;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load below opens the file.
  std::ofstream(path) << "not a key\n";

  const auto loaded = load_or_create_secret_file(path);
  ASSERT_FALSE(loaded.has_value());
  // The file is opened again after the failed load: had the call replaced the unreadable text with
  // a new key, the first line would differ.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "not a key");
}

}  // namespace
}  // namespace orvane::tools
