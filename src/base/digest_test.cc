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

// The digest trails a buffer that is filled in pieces and moved to larger memory on the way,
// and ends equal to the digest of the whole.
TEST(Digest, TrailingSha256FollowsAGrowingBuffer) {
  std::string whole;
  for (int i = 0; i < 40000; i++) whole += std::to_string(i * 7919) + ",";
  for (size_t piece : {size_t{7}, size_t{4096}, size_t{100000}, whole.size()}) {
    Buffer buf;
    TrailingSha256 trail(buf);
    for (size_t at = 0; at < whole.size(); at += piece) {
      std::string_view p = std::string_view(whole).substr(at, piece);
      if (p.size() > buf.capacity() - buf.size()) {
        trail.Hold();
        ASSERT_TRUE(buf.Reserve(buf.size() + p.size()));
        trail.Release();
      }
      ASSERT_TRUE(buf.Append(p));
      trail.Publish(buf.size());
    }
    EXPECT_EQ(buf.view(), whole);
    EXPECT_EQ(trail.HexDigest(), Sha256Hex(whole)) << piece;
  }
}

}  // namespace vesk
