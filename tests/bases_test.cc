// `vesk bases` against the fake service.
#include <gtest/gtest.h>

#include "fake_service.h"
#include "tool_runner.h"

namespace vesk::test {
namespace {

// Checks what `bases` prints, on which stream and with which exit status, for good, refused,
// damaged and stalled replies. Each test registers its reply on a FakeService before it runs the
// Tool against it, then compares the ToolResult; the first also reads back the request that the
// fake recorded. Every case gets a fresh fake, so no reply or request carries over.
TEST(Bases, ListsRowsInReplyOrder) {
  FakeService fake;
  fake.On("GET", "/v1/bases", Reply::Json(200, R"({"bases":[
    {"name":"ubuntu-24.04","sha256":"ab","bytes":1250000000},
    {"name":"python-3.12","bytes":999999,"extra":true},
    {"name":"tiny","bytes":12}],"next":"x"})"));
  Tool tool(&fake);
  tool.Set("VESK_KEY", "KEY");
  ToolResult r = tool.Run({"bases", "extra", "words"});
  // The unit is picked before rounding, in steps of 1000: 999999 stays in KB, and 999.999 rounds
  // up to 1000.0 KB instead of turning into 1.0 MB. Exactly 1.25 GB prints as 1.2, and a size
  // below 1000 is shown in whole bytes, with no decimal.
  EXPECT_EQ(r.out, "ubuntu-24.04  1.2 GB\npython-3.12  1000.0 KB\ntiny  12 B\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/bases");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer KEY");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "vesk-sdk");
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST(Bases, RepliesAndRefusals) {
  struct Case {
    const char* name;
    Reply reply;
    std::string out, err;
    int status;
  };
  // A refusal body that is not JSON becomes the message itself, with the newlines around it
  // trimmed.
  const Case cases[] = {
      {"empty list", Reply::Json(200, R"({"bases":[]})"), "", "", 0},
      {"no bases member", Reply::Json(200, R"({})"), "", "", 0},
      {"refused", Reply::Json(404, R"({"error":"no such thing"})"), "",
       "vesk: 404: no such thing\n", 1},
      {"refused with a page", Reply::Text(503, "\n<html>down</html>\n"), "",
       "vesk: 503: <html>down</html>\n", 1},
      {"empty body", Reply::Json(200, ""), "", "vesk: unexpected end of JSON input\n", 1},
      {"not JSON", Reply::Json(200, "bases!"), "",
       "vesk: json: invalid character 'b' looking for beginning of value at offset 0\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.On("GET", "/v1/bases", c.reply);
    Tool tool(&fake);
    ToolResult r = tool.Run({"bases"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// The rows decoded before a member of the wrong kind are printed, then the error.
TEST(Bases, PartlyDecodedReplyPrintsRowsThenFails) {
  FakeService fake;
  fake.On("GET", "/v1/bases", Reply::Json(200, R"({"bases":[
    {"name":"a","bytes":1000},{"name":"b","bytes":"big"},{"name":"c","bytes":3}]})"));
  Tool tool(&fake);
  ToolResult r = tool.Run({"bases"});
  // Reading goes on past the bad member: b keeps the default of 0 bytes, and c after it is still
  // read in full.
  EXPECT_EQ(r.out, "a  1.0 KB\nb  0 B\nc  3 B\n");
  EXPECT_EQ(r.err, "vesk: json: cannot read string into \"bytes\" of type integer\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Bases, InterruptEndsTheRequestAtOnce) {
  FakeService fake;
  fake.On("GET", "/v1/bases", Reply::Blocked());
  Tool tool(&fake);
  tool.InterruptOn("GET", "/v1/bases");
  ToolResult r = tool.Run({"bases"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk: GET \"" + fake.URL() + "/v1/bases\": context canceled\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.timed_out);
  // Far below any limit of the transfer itself: the interrupt, not a timer, ended it.
  EXPECT_LT(r.after_interrupt, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vesk::test
