// SHA-256 and Ed25519 answer the published test vectors on every system's crypto library, and a
// changed byte anywhere is refused.
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// Turns each pair of hex digits into one byte. The loop needs both digits, so a trailing odd digit
// is dropped. The empty string gives an empty vector, which is how the first vector's empty
// message is passed.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Packs hex into an array of exactly N bytes. A wrong length is recorded as a test failure without
// stopping the test. The min in the copy keeps a longer input from writing past the array, while a
// shorter one leaves zeros at the end.
template <size_t N>
std::array<uint8_t, N> Fixed(const std::string& hex) {
  const std::vector<uint8_t> bytes = FromHex(hex);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy(bytes.begin(), bytes.begin() + std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
  struct Case {
    std::string text;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Sha256Hex(c.text.data(), c.text.size()), c.hex);
    Sha256Stream stream;
    // Feeding 5-byte pieces makes piece ends fall inside blocks. The 56-byte text goes in as
    // eleven 5-byte pieces and one single byte, "abc" as one piece of 3, and the empty text with
    // no Add call at all.
    for (size_t at = 0; at < c.text.size(); at += 5)
      stream.Add(c.text.data() + at, std::min<size_t>(5, c.text.size() - at));
    EXPECT_EQ(stream.Hex(), c.hex);
    EXPECT_EQ(stream.Hex(), "");  // finalised: never a second, wrong digest
  }
}

TEST(Ed25519, PublishedVectorsPassAndAnyChangedByteIsRefused) {
  struct Vector {
    std::string key, message, signature;
  };
  // RFC 8032, section 7.1, tests 1 to 3.
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.key);
    const auto key = Fixed<kEd25519KeyBytes>(v.key);
    const auto signature = Fixed<kEd25519SignatureBytes>(v.signature);
    std::vector<uint8_t> message = FromHex(v.message);
    EXPECT_TRUE(VerifyEd25519(key, signature, message.data(), message.size()));

    // Each tampered copy starts again from the good signature, so every refusal comes from exactly
    // one flipped bit.
    auto badSignature = signature;
    badSignature[40] ^= 0x01;  // in S
    EXPECT_FALSE(VerifyEd25519(key, badSignature, message.data(), message.size()));
    badSignature = signature;
    badSignature[3] ^= 0x80;  // in R
    EXPECT_FALSE(VerifyEd25519(key, badSignature, message.data(), message.size()));
    auto badKey = key;
    badKey[7] ^= 0x10;
    EXPECT_FALSE(VerifyEd25519(badKey, signature, message.data(), message.size()));
    // One extra zero byte must also be refused, which checks that the whole length counts and
    // works even for the empty message.
    std::vector<uint8_t> longer = message;
    longer.push_back(0);
    EXPECT_FALSE(VerifyEd25519(key, signature, longer.data(), longer.size()));
    // The first vector's message is empty and has no byte to flip, so this check runs only for the
    // other two.
    if (!message.empty()) {
      message[0] ^= 0x01;
      EXPECT_FALSE(VerifyEd25519(key, signature, message.data(), message.size()));
    }
  }
}

// Keys no key generator makes (small-order points, short coordinates, off the curve, y >= p):
// refused, and never the end of the process (one crypto library aborts on some of them).
TEST(Ed25519, KeysThatAreNoRealKeysAreRefusedWithoutHarm) {
  const std::string keys[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // y = 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // the neutral point
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p - 1, x = 0
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2
      "0000000000000000000000000000000000000000000000400000000000000000",  // y = 2^190
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
  };
  // One valid signature is reused with an empty message, so the key is the only thing that varies
  // between cases.
  const auto signature = Fixed<kEd25519SignatureBytes>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(VerifyEd25519(Fixed<kEd25519KeyBytes>(key), signature, "", 0));
  }
}

}  // namespace
}  // namespace platform
