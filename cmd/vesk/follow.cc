// The follower, which polls a run until it ends and prints its progress, and the event
// printer, which turns one log event into at most one line.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "commands.h"
#include "output.h"
#include "text.h"

namespace vesk::cli {

namespace {

constexpr std::chrono::seconds kPollEvery{5};

const json::Value* Member(const LogEvent& e, std::string_view key) {
  if (!e.Fields) return nullptr;
  auto it = e.Fields->find(key);
  return it == e.Fields->end() ? nullptr : &it->second;
}

// A member's text, or "" when it is missing or not a text.
std::string Text(const LogEvent& e, std::string_view key) {
  const json::Value* v = Member(e, key);
  return v && v->is_string() ? v->str() : std::string();
}

// A number member truncated toward zero (saturating at the 64-bit range), or 0 when it is
// missing or not a number.
int64_t Whole(const LogEvent& e, std::string_view key) {
  const json::Value* v = Member(e, key);
  if (!v || !v->is_number()) return 0;
  double d = std::trunc(v->number());
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return int64_t(d);
}

}  // namespace

void printEvent(const LogEvent& e) {
  const std::string& k = e.Kind;
  if (k == "text") {
    Print("agent  " + Shorten(Text(e, "text")) + "\n");
  } else if (k == "retry") {
    Print("retry  " + Shorten(Text(e, "error")) + "\n");
  } else if (k == "setup") {
    Print("setup  " + Shorten(Text(e, "command")) + "  \u2192 " +
          std::to_string(Whole(e, "exit_code")) + "\n");
  } else if (k == "tool_call") {
    Print("agent  " + Text(e, "name") + " " + Shorten(Text(e, "arguments")) + "\n");
  } else if (k == "tool_output") {
    const json::Value* err = Member(e, "error");
    if (err && err->is_bool() && err->boolean())
      Print("       " + Text(e, "name") + " \u2192 " + Shorten(Text(e, "output")) + "\n");
  }
}

Result<vesk::Run> follow(const Context& ctx, const Client& c, const vesk::Run& start) {
  vesk::Run current = start;
  bool announced = false;
  size_t printed = 0;
  for (;;) {
    auto [r, err] = c.Run(ctx, current.ID);
    current = std::move(r);
    if (!err.ok()) return {std::move(current), err};
    if (current.State != "queued" && !announced) {
      Print(current.ID + " running\n");
      announced = true;
    }
    if (announced) {
      auto [events, lerr] = c.Log(ctx, current.ID);
      if (!lerr.ok()) return {std::move(current), lerr};
      for (size_t i = std::min(printed, events.size()); i < events.size(); i++)
        printEvent(events[i]);
      printed = events.size();
    }
    fflush(stdout);
    if (current.Done()) return {std::move(current), Status()};
    if (Status s = ctx.Sleep(kPollEvery); !s.ok()) return {std::move(current), s};
  }
}

}  // namespace vesk::cli
