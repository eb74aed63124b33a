/*
 * Feeds hand-built log events to printEvent and compares the captured standard output with the
 * exact line expected. Event builds the record, S, N and B wrap its field values, and Printed does
 * the capture. An empty expected line means that the event prints nothing at all.
 */
#include <gtest/gtest.h>

#include "capture_for_test.h"
#include "commands.h"

namespace vesk::cli {
namespace {

using json::Value;

LogEvent Event(std::string kind, Value::Object fields) {
  LogEvent e;
  e.Kind = std::move(kind);
  e.Fields = std::move(fields);
  return e;
}

std::string Printed(const LogEvent& e) {
  return Capture(stdout, [&] { printEvent(e); });
}

Value S(std::string s) { return Value(std::move(s)); }
Value N(double d) { return Value(d); }
Value B(bool b) { return Value(b); }

TEST(PrintEvent, OneLinePerShownKind) {
  const std::string longText(161, 'x');
  struct Case {
    LogEvent event;
    std::string line;
  };
  // The cases pin several rules. Blanks inside shortened text collapse to one space, but a tool's
  // name is printed raw, newline included. Text of 160 characters passes whole, while 161 become
  // 157 and an ellipsis, which is 3 bytes in UTF-8. Exit codes truncate toward zero, so 2.9 gives
  // 2 and -1.5 gives -1, and 1e300 saturates. A tool_output shows only when its error is the
  // boolean true, not the text "true". Kinds match by exact case.
  const Case cases[] = {
      {Event("text", {{"text", S("  hello\n\tworld  ")}}), "agent  hello world\n"},
      {Event("text", {{"text", S(std::string(160, 'x'))}}),
       "agent  " + std::string(160, 'x') + "\n"},
      {Event("text", {{"text", S(longText)}}), "agent  " + std::string(157, 'x') + "\u2026\n"},
      {Event("text", {{"text", N(3)}}), "agent  \n"},
      {Event("text", {}), "agent  \n"},
      {Event("retry", {{"error", S("rate\nlimited")}}), "retry  rate limited\n"},
      {Event("setup", {{"command", S("make  all")}, {"exit_code", N(2)}}),
       "setup  make all  \u2192 2\n"},
      {Event("setup", {{"command", S("x")}, {"exit_code", N(2.9)}}), "setup  x  \u2192 2\n"},
      {Event("setup", {{"command", S("x")}, {"exit_code", N(-1.5)}}), "setup  x  \u2192 -1\n"},
      {Event("setup", {{"command", S("x")}, {"exit_code", S("3")}}), "setup  x  \u2192 0\n"},
      {Event("setup", {{"command", S("x")}}), "setup  x  \u2192 0\n"},
      {Event("setup", {{"command", S("x")}, {"exit_code", N(1e300)}}),
       "setup  x  \u2192 9223372036854775807\n"},
      {Event("tool_call", {{"name", S("read\nfile")}, {"arguments", S("{\"a\":  1}")}}),
       "agent  read\nfile {\"a\": 1}\n"},
      {Event("tool_call", {{"name", S("ls")}, {"arguments", Value(Value::Object{})}}),
       "agent  ls \n"},
      {Event("tool_output", {{"name", S("ls")}, {"output", S("no  such")}, {"error", B(true)}}),
       "       ls \u2192 no such\n"},
      {Event("tool_output", {{"name", S("ls")}, {"error", B(true)}}), "       ls \u2192 \n"},
      {Event("tool_output", {{"name", S("ls")}, {"output", S("x")}, {"error", B(false)}}), ""},
      {Event("tool_output", {{"name", S("ls")}, {"output", S("x")}, {"error", S("true")}}), ""},
      {Event("tool_output", {{"name", S("ls")}, {"output", S("x")}}), ""},
      {Event("Text", {{"text", S("hi")}}), ""},
      {Event("", {{"text", S("hi")}}), ""},
      {Event("done", {}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Printed(c.event), c.line) << c.event.Kind;
}

// Fields is left unset here, unlike the empty object in the cases above, so this covers the early
// return taken before any lookup.
TEST(PrintEvent, AbsentFieldsReadAsEmpty) {
  LogEvent e;
  e.Kind = "setup";
  EXPECT_EQ(Printed(e), "setup    \u2192 0\n");
}

}  // namespace
}  // namespace vesk::cli
