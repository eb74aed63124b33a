#include "run_log_reader.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using json::Value;

std::vector<LogEvent> Parse(std::string_view part) {
  std::vector<LogEvent> out;
  ParseLogPart(part, out);
  return out;
}

TEST(ParseLogPart, OneEventPerObjectOrNullLine) {
  auto events = Parse(
      "{\"kind\":\"text\",\"at\":\"2026-01-02T03:04:05.5+02:00\",\"text\":\"hi\"}\n"
      "[1,2]\n"
      "3\n"
      "\"text\"\n"
      "\n"
      "   \n"
      "{\"kind\":\"x\"} trailing\n"
      "{broken\n"
      "null\n"
      "{\"kind\":\"setup\",\"exit_code\":3}\r\n"
      "{\"kind\":\"a\",\"at\":\"2026-01-02T03:04:05Z\"}\n");
  ASSERT_EQ(events.size(), 4u);

  EXPECT_EQ(events[0].Kind, "text");
  EXPECT_EQ(FormatRFC3339(events[0].At), "2026-01-02T03:04:05.5+02:00");
  ASSERT_TRUE(events[0].Fields);
  EXPECT_EQ(*events[0].Fields, (Value::Object{{"text", Value(std::string("hi"))}}));

  EXPECT_EQ(events[1].Kind, "");
  EXPECT_TRUE(events[1].At.IsZero());
  EXPECT_FALSE(events[1].Fields);  // null: no map at all

  EXPECT_EQ(events[2].Kind, "setup");  // the carriage return is white space
  ASSERT_TRUE(events[2].Fields);
  EXPECT_EQ(*events[2].Fields, (Value::Object{{"exit_code", Value(3.0)}}));

  ASSERT_TRUE(events[3].Fields);  // present and empty
  EXPECT_TRUE(events[3].Fields->empty());
}

TEST(ParseLogPart, UnusableKindAndTimeAreDroppedFromFields) {
  const char* lines[] = {
      "{\"kind\":7,\"at\":12,\"x\":true}",
      "{\"kind\":null,\"at\":\"2026-01-02T03:04:05\",\"x\":true}",  // no zone
      "{\"at\":\"2026-01-02\",\"x\":true}",                         // no time
      "{\"at\":\"yesterday\",\"x\":true}",
  };
  for (const char* line : lines) {
    auto events = Parse(line);
    ASSERT_EQ(events.size(), 1u) << line;
    EXPECT_EQ(events[0].Kind, "") << line;
    EXPECT_TRUE(events[0].At.IsZero()) << line;
    ASSERT_TRUE(events[0].Fields) << line;
    EXPECT_EQ(*events[0].Fields, (Value::Object{{"x", Value(true)}})) << line;
  }
}

TEST(ParseLogPart, KindAndTimeAreTakenFromTheTopLevelOnly) {
  const struct {
    const char* line;
    const char* kind;
    bool timed;
    const char* fields;
  } cases[] = {
      // A later duplicate replaces the earlier member, whatever its type.
      {R"({"kind":"a","x":1,"kind":"b"})", "b", false, R"({"x":1})"},
      {R"({"kind":"a","kind":2,"at":"2026-01-02T03:04:05Z","at":null})", "", false, "{}"},
      // Escaped keys are compared unescaped.
      {R"({"k\u0069nd":"a\tb","\u0061t":"2026-01-02T03:04:05Z"})", "a\tb", true, "{}"},
      // Nested members of those names stay where they are.
      {R"({"o":{"kind":"n","at":"x"},"l":[{"kind":"m"}]})", "", false,
       R"({"l":[{"kind":"m"}],"o":{"at":"x","kind":"n"}})"},
      // Nothing is carried over from the line before.
      {R"({"y":true})", "", false, R"({"y":true})"},
  };
  std::string part;
  for (const auto& c : cases) part += std::string(c.line) + "\n";
  const auto events = Parse(part);
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Kind, cases[i].kind) << cases[i].line;
    EXPECT_EQ(!events[i].At.IsZero(), cases[i].timed) << cases[i].line;
    ASSERT_TRUE(events[i].Fields) << cases[i].line;
    EXPECT_EQ(json::Marshal(*events[i].Fields), cases[i].fields) << cases[i].line;
  }
}

TEST(ParseLogPart, AppendsToEarlierParts) {
  std::vector<LogEvent> out;
  ParseLogPart("{\"kind\":\"a\"}\n{\"kind\":\"b\"}", out);
  ParseLogPart("{\"kind\":\"c\"}\n[]\n{\"kind\":\"d\",\"n\":1e999}", out);  // out of range
  ParseLogPart("{\"kind\":\"e\"}\n", out);
  std::string kinds;
  for (const LogEvent& e : out) kinds += e.Kind;
  EXPECT_EQ(kinds, "abce");
}

TEST(ParseLogPart, LongPartsKeepEveryLineInOrder) {
  std::string part;
  for (int i = 0; i < 3000; ++i) part += "{\"kind\":\"" + std::to_string(i) + "\"}\n";
  const auto events = Parse(part);
  ASSERT_EQ(events.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(events[i].Kind, std::to_string(i));
}

TEST(ParseLogPart, BlankLinesReserveNoMoreThanEventsWould) {
  // Room is made for one event per line, but never for more events than the bytes could hold.
  std::vector<LogEvent> out;
  ParseLogPart(std::string(30000, '\n'), out);
  EXPECT_TRUE(out.empty());
  EXPECT_LE(out.capacity(), 10001u);
}

TEST(ParseLogPart, SplitsAtLineFeedsOnly) {
  EXPECT_EQ(Parse("").size(), 0u);
  EXPECT_EQ(Parse("{}\n").size(), 1u);
  EXPECT_EQ(Parse("{}\n{}").size(), 2u);
  // A carriage return alone does not end a line: "{}\r{}" is one line with text after a value.
  EXPECT_EQ(Parse("{}\r{}\n").size(), 0u);
  // Unicode line separators inside strings stay in the member.
  auto events = Parse("{\"text\":\"a\u2028b\"}");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Fields->at("text").str(), "a\u2028b");
}

}  // namespace
}  // namespace vesk
