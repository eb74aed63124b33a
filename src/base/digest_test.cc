#include "digest.h"

#include <gtest/gtest.h>

namespace vesk {

TEST(Digest, Sha256AndBase64URL) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.out) << c.in;
  std::string r;
  ASSERT_TRUE(RandomBytes(32, r).ok());
  EXPECT_EQ(Base64URL(r).size(), 43u);
}

}  // namespace vesk
