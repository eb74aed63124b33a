// Placeholder until the JSON form lands: compiles, does nothing.
#pragma once
#include <string>
#include <string_view>
namespace vesk::json::detail {
class Writer {
 public:
  explicit Writer(bool) {}
  std::string take() { return "null"; }
};
template <class T>
void Write(Writer&, const T&) {}
struct Node {};
class Document {
 public:
  Status Parse(std::string_view, bool) { return Status::Other("json: not built yet"); }
  Node root() const { return {}; }
};
class Reader {
 public:
  Reader(const Document&, bool) {}
  Status result() const { return Status(); }
};
template <class T>
void Read(Reader&, Node, T&) {}
}  // namespace vesk::json::detail
