// Placeholder until the JSON form lands.
#include "vesk/json.h"
namespace vesk::json {
Value::Value(const Value&) {}
Value::Value(Value&&) noexcept {}
Value& Value::operator=(const Value&) { return *this; }
Value& Value::operator=(Value&&) noexcept { return *this; }
Value::~Value() {}
}  // namespace vesk::json
