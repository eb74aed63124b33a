#include "wire.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/json.h"
#include "vesk/login.h"

namespace vesk::wire {
namespace {

// Reads `text` as the receiving side's type `To` after it has been written by the sending side's
// type `From`, and writes it again: a body that both sides agree on comes back unchanged.
template <class From, class To = From>
std::string Across(std::string_view text) {
  From sent;
  if (Status s = json::Unmarshal(text, sent, {.strict = true}); !s.ok())
    return "sender: " + s.message();
  To received;
  if (Status s = json::Unmarshal(json::Marshal(sent), received, {.strict = true}); !s.ok())
    return "receiver: " + s.message();
  return json::Marshal(received);
}

TEST(Wire, BodiesReadBackAsWrittenOnBothSides) {
  struct Case {
    const char* what;
    std::string (*across)(std::string_view);
    std::string text;
  } cases[] = {
      {"sign-in open", Across<SignInOpen>, R"({"key_hash":"5e88","name":"laptop"})"},
      // The service writes the opened sign-in; the client reads it as its Login.
      {"sign-in opened", Across<SignInOpened, Login>,
       R"({"id":"lgn_1","code":"KMPR-7XQ2","url":"http://127.0.0.1:1/login/lgn_1","expires_at":1700000600})"},
      {"sign-in approved", Across<SignInState>,
       R"({"state":"approved","account":"acc_1f","key":"key_2e"})"},
      {"sign-in pending", Across<SignInState>, R"({"state":"pending"})"},
      {"slot request", Across<SlotRequest>, R"({"bytes":3,"sha256":"ba7816bf"})"},
      {"slot", Across<Slot>,
       R"({"id":"upl_1","url":"http://h/storage/uploads/upl_1?sig=x","method":"PUT","headers":{"Content-Type":"application/x-tar","X-A":"b"}})"},
      {"stored", Across<Stored>, R"({"id":"upl_1"})"},
      {"refusal", Across<ErrorReply>, R"({"error":"no run \"run_1\""})"},
      {"bases", Across<BasesReply>,
       R"({"bases":[{"name":"debian","sha256":"ab","bytes":1024},{"name":"alpine","sha256":"","bytes":0}]})"},
      {"no bases", Across<BasesReply>, R"({"bases":null})"},
      {"functions", Across<FunctionList>, R"({"functions":[]})"},
      {"runs", Across<RunList>, R"({"runs":[],"next":"run_9"})"},
      {"last page", Across<RunList>, R"({"runs":[],"next":""})"},
      {"log parts", Across<LogListing>,
       R"({"parts":["http://h/storage/logs/run_1/000001.jsonl","http://h/storage/logs/run_1/000002.jsonl"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.across(c.text), c.text) << c.what;
}

TEST(Wire, KeysComposedByTheClientParseOnTheService) {
  const std::string secret(kSecretLength, 's');
  struct Case {
    std::string account, key, composed;
    std::string parsedAccount, parsedKey;
  } cases[] = {
      {"acc_1f", "key_2e", "vesk_1f_2e_" + secret, "acc_1f", "key_2e"},
      // One prefix is removed; an "_" left inside a part makes a key that does not parse.
      {"acc_acc_1", "key_2", "vesk_acc_1_2_" + secret, "", ""},
      // Identifiers without their prefixes gain them on the way back.
      {"1f", "2e", "vesk_1f_2e_" + secret, "acc_1f", "key_2e"},
  };
  for (const Case& c : cases) {
    const std::string composed = ComposeKey(c.account, c.key, secret);
    EXPECT_EQ(composed, c.composed) << c.account;
    std::optional<KeyParts> parts = ParseKey(composed);
    if (c.parsedAccount.empty()) {
      EXPECT_FALSE(parts) << composed;
      continue;
    }
    ASSERT_TRUE(parts) << composed;
    EXPECT_EQ(parts->Account, c.parsedAccount);
    EXPECT_EQ(parts->Key, c.parsedKey);
    EXPECT_EQ(parts->Secret, secret);
  }

  for (const std::string& bad : std::vector<std::string>{
           "", "vesk_", "vesk__2e_" + secret, "vesk_1f__" + secret, "vesk_1f_2e_" + secret + "x",
           "VESK_1f_2e_" + secret, "vesk_1f" + secret}) {
    EXPECT_FALSE(ParseKey(bad)) << bad;
  }
}

TEST(Wire, StoragePaths) {
  EXPECT_EQ(UploadPath("upl_1"), "/storage/uploads/upl_1");
  EXPECT_EQ(OutputPath("run_1"), "/storage/outputs/run_1.tar");
  EXPECT_EQ(LogPartName(7), "000007.jsonl");
  EXPECT_EQ(LogPartPath("run_1", 123456), "/storage/logs/run_1/123456.jsonl");
}

// Each route matches the addresses built for it, captures their identifiers, and takes the
// layout's dots literally.
TEST(Wire, StorageRoutesMatchTheirAddresses) {
  struct Case {
    std::string route, path;
    std::vector<std::string> captures;  // empty: no match
  } cases[] = {
      {UploadRoute(), UploadPath("upl_0a"), {"upl_0a"}},
      {OutputRoute(), OutputPath("run_0a"), {"run_0a"}},
      {LogPartRoute(), LogPartPath("run_0a", 12), {"run_0a", "000012"}},
      {OutputRoute(), "/storage/outputs/run_0axtar", {}},
      {LogPartRoute(), "/storage/logs/run_0a/000012xjsonl", {}},
      {UploadRoute(), "/storage/uploads/upl_0a/../x", {}},
      {OutputRoute(), UploadPath("run_0a"), {}},
  };
  for (const Case& c : cases) {
    std::smatch m;
    bool matched = std::regex_match(c.path, m, std::regex(c.route));
    ASSERT_EQ(matched, !c.captures.empty()) << c.route << " " << c.path;
    for (size_t i = 0; i < c.captures.size(); i++) EXPECT_EQ(m[i + 1].str(), c.captures[i]);
  }
}

}  // namespace
}  // namespace vesk::wire
