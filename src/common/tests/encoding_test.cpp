#include "tamberlow/common/encoding.hpp"

#include <gtest/gtest.h>

namespace tamberlow::common {
namespace {

using namespace std::string_literals;

struct Base64Case {
  std::string data;
  const char* text;
};

class Base64RoundTrip : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64RoundTrip, EncodesAndDecodes) {
  EXPECT_EQ(base64_encode(GetParam().data), GetParam().text);
  EXPECT_EQ(base64_decode(GetParam().text), GetParam().data);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64RoundTrip,
    ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                      Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                      Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"},
                      Base64Case{"\0\0\0"s, "AAAA"}, Base64Case{"\xFB\xFF\xBF", "+/+/"},
                      Base64Case{"\xFF", "/w=="}));

struct Base64Refusal {
  const char* text;
  const char* reason;
};

class Base64Refused : public ::testing::TestWithParam<Base64Refusal> {};

TEST_P(Base64Refused, IsNotDecodedAndSaysWhy) {
  EXPECT_EQ(base64_decode(GetParam().text), std::nullopt);
  EXPECT_EQ(base64_decode_checked(GetParam().text), std::unexpected(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    NonCanonical, Base64Refused,
    ::testing::Values(Base64Refusal{"Zg", "invalid length 2: not a multiple of 4"},
                      Base64Refusal{"Zg=", "invalid length 3: not a multiple of 4"},
                      Base64Refusal{"Zm9v=", "invalid length 5: not a multiple of 4"},
                      Base64Refusal{"Zm8", "invalid length 3: not a multiple of 4"},
                      Base64Refusal{"=", "invalid length 1: not a multiple of 4"},
                      Base64Refusal{"==", "invalid length 2: not a multiple of 4"},
                      Base64Refusal{"Zg===", "invalid padding at offset 2"},
                      Base64Refusal{"====", "invalid padding at offset 0"},
                      Base64Refusal{"A===", "invalid padding at offset 1"},
                      Base64Refusal{"Zg==Zg==", "invalid padding at offset 2"},
                      Base64Refusal{"Zm=v", "invalid padding at offset 2"},
                      Base64Refusal{"Zm8=\n", "invalid padding at offset 3"},
                      Base64Refusal{"Zm9v====", "invalid padding at offset 4"},
                      Base64Refusal{"Zh==", "invalid last symbol 'h' at offset 1"},
                      Base64Refusal{"Zm9=", "invalid last symbol '9' at offset 2"},
                      Base64Refusal{" Zm9v", "invalid symbol byte 0x20 at offset 0"},
                      Base64Refusal{"Zm 9v", "invalid symbol byte 0x20 at offset 2"},
                      Base64Refusal{"Zm9v\r\n", "invalid symbol byte 0x0d at offset 4"},
                      Base64Refusal{"Zm-_", "invalid symbol '-' at offset 2"}));

TEST(Hex, LowerCaseFromBytesAndText) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(std::span<const uint8_t>(bytes)), "000fa0ff");
  EXPECT_EQ(hex_lower("\x01\xAB"s), "01ab");
  EXPECT_EQ(hex_lower(std::string_view{}), "");
}

struct DigestCase {
  std::string data;
  const char* hex;
};

class Sha256Vectors : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Vectors, OneShotAndIncrementalAgree) {
  const DigestCase& c = GetParam();
  EXPECT_EQ(sha256_hex(c.data), c.hex);
  EXPECT_EQ(hex_lower(sha256(c.data)), c.hex);
  // Fed one byte at a time, with empty pieces in between.
  Sha256 hasher;
  for (char ch : c.data) {
    hasher.update(std::string_view(&ch, 1));
    hasher.update({});
  }
  EXPECT_EQ(hex_lower(hasher.finish()), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vectors,
    ::testing::Values(
        DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{std::string(1'000'000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

TEST(Sha256, FinishStartsOver) {
  Sha256 hasher;
  hasher.update("ab");
  hasher.update("c");
  EXPECT_EQ(hex_lower(hasher.finish()), sha256_hex("abc"));
  EXPECT_EQ(hex_lower(hasher.finish()), sha256_hex(""));
  hasher.update("abc");
  Sha256 moved = std::move(hasher);
  EXPECT_EQ(hex_lower(moved.finish()), sha256_hex("abc"));
}

}  // namespace
}  // namespace tamberlow::common
