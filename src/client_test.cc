/*
 * Pins how path segments are escaped and what a new client starts with; no request is sent.
 */
#include "vesk/client.h"

#include <gtest/gtest.h>

#include "http_transport.h"
#include "request.h"

namespace vesk {
namespace {

TEST(PathSegment, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    std::string_view in, out;
  };
  // The explicit length 3 keeps the leading NUL byte in the input; built from the bare literal,
  // the view would be empty.
  const Case cases[] = {
      {"fnc_AZaz09", "fnc_AZaz09"},
      {"-._~$&+:=@", "-._~$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"..", ".."},
      {"", ""},
      {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"\xc3\xa9", "%C3%A9"},
      {"!'()*,;[]", "%21%27%28%29%2A%2C%3B%5B%5D"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathSegment(c.in), c.out) << c.in;
}

TEST(Client, NewSetsKeyDefaultBaseAndSixtySecondLimit) {
  auto c = New("k");
  EXPECT_EQ(c->Key, "k");
  EXPECT_EQ(c->BaseURL, kDefaultBaseURL);
  ASSERT_NE(c->HTTP, nullptr);
  EXPECT_EQ(c->HTTP->limit(), std::chrono::seconds(60));
  // Even with an equal key, each call makes its own HttpClient, so clients share no idle handles.
  EXPECT_NE(New("k")->HTTP, c->HTTP);
}

}  // namespace
}  // namespace vesk
