/*
 * Turns the bodies a model server sends back into a checked Reply or, for a refusal, into one
 * short line of text. Nothing is kept between calls.
 */
#include "chat.h"

#include <utility>

#include "text.h"

namespace vesk::local::chat {

Status ReadReply(std::string_view body, Reply& out) {
  out = Reply{};
  if (Status s = json::Unmarshal(body, out); !s.ok()) return s;
  if (out.Choices.empty()) return Status::Other("the reply holds no choice");
  // Only the first choice is checked, so later ones may still lack a message.
  if (!out.Choices.items[0].Message) return Status::Other("the reply's choice holds no message");
  return Status();
}

std::string RefusalText(std::string_view body) {
  json::Value parsed;
  if (json::Unmarshal(body, parsed).ok()) {
    const json::Value::Object& top = std::as_const(parsed).object();
    if (auto e = top.find("error"); e != top.end()) {
      const json::Value& error = e->second;
      if (error.is_string()) return Shorten(error.str());
      const json::Value::Object& fields = error.object();
      auto m = fields.find("message");
      if (m != fields.end() && m->second.is_string()) return Shorten(m->second.str());
    }
  }
  // Reached for a body that is not JSON and for JSON without a text reason.
  return Shorten(body);
}

}  // namespace vesk::local::chat
