// Generic values: JSON read without a record. Deep values are copied, compared and destroyed
// with explicit work lists, never by recursion, so hostile nesting cannot exhaust the stack.
#include <string>
#include <utility>
#include <vector>

#include "vesk/json.h"

namespace vesk::json {

// Stores a JSON value as a kind tag plus a payload: bools and numbers inline, text in string_,
// arrays and objects in heap containers owned through raw pointers. Copying builds new containers,
// while moving hands the pointer over and turns the source into null, so each container keeps one
// owner. Release frees whatever is held, and the destructor, move assignment and the mutable
// accessors all go through it. The const accessors answer a kind mismatch with an empty fallback,
// while the mutable ones convert the value.
Value::Value(bool b) : kind_(Kind::kBool), bool_(b) {}
Value::Value(double d) : kind_(Kind::kNumber), number_(d) {}
Value::Value(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}
Value::Value(Array a) : kind_(Kind::kArray), array_(new Array(std::move(a))) {}
Value::Value(Object o) : kind_(Kind::kObject), object_(new Object(std::move(o))) {}

// Shallow: a container pointer is copied as it is, so a caller passing an array or object must
// null the source afterwards or both would free it. string_ is left to the caller.
void Value::CopyHead(const Value& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::kBool:
      bool_ = other.bool_;
      break;
    case Kind::kNumber:
      number_ = other.number_;
      break;
    case Kind::kArray:
      array_ = other.array_;
      break;
    case Kind::kObject:
      object_ = other.object_;
      break;
    default:
      number_ = 0;
  }
}

Value::Value(const Value& other) {
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [dst, src] = work.back();
    work.pop_back();
    switch (src->kind_) {
      case Kind::kArray:
        dst->kind_ = Kind::kArray;
        // Sized in full before any slot's address is queued, because growing the array later would
        // invalidate those addresses. For [1,[2]] two slots are made, and the inner array is
        // filled before the 1.
        dst->array_ = new Array(src->array_->size());
        for (size_t i = 0; i < src->array_->size(); ++i) {
          work.emplace_back(&(*dst->array_)[i], &(*src->array_)[i]);
        }
        break;
      case Kind::kObject:
        dst->kind_ = Kind::kObject;
        dst->object_ = new Object;
        for (const auto& [key, item] : *src->object_) {
          // Members arrive in the source's own order, so the end is the right hint. The address of
          // the new member is queued, so later insertions must not move it.
          auto it = dst->object_->emplace_hint(dst->object_->end(), key, Value());
          work.emplace_back(&it->second, &item);
        }
        break;
      case Kind::kString:
        dst->kind_ = Kind::kString;
        dst->string_ = src->string_;
        break;
      default:
        dst->CopyHead(*src);
    }
  }
}

Value::Value(Value&& other) noexcept : string_(std::move(other.string_)) {
  CopyHead(other);
  other.kind_ = Kind::kNull;
  other.number_ = 0;
}

Value& Value::operator=(const Value& other) {
  // The copy is finished before the old content is released, so `other` may sit inside this value,
  // and a copy that throws leaves this value unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value: take it out before releasing what this value holds.
  Value taken(std::move(other));
  Release();
  CopyHead(taken);
  string_ = std::move(taken.string_);
  // `taken` still holds the pointer just handed over; as null, its destructor frees nothing.
  taken.kind_ = Kind::kNull;
  return *this;
}

Value::~Value() { Release(); }

// Leaves a null value, so a repeated call finds nothing to free.
void Value::Release() noexcept {
  const Kind kind = kind_;
  kind_ = Kind::kNull;
  string_.clear();
  if (kind != Kind::kArray && kind != Kind::kObject) {
    number_ = 0;
    return;
  }
  Array* array = kind == Kind::kArray ? array_ : nullptr;
  Object* object = kind == Kind::kObject ? object_ : nullptr;
  number_ = 0;

  // Every nested container is detached from its parent before the parent is freed, so freeing
  // a container only ever destroys flat values.
  std::vector<Array*> arrays;
  std::vector<Object*> objects;
  // Queues a nested container and nulls its slot, so the slot's destructor returns early from
  // Release. With [[1],{"a":[]}] the outer array goes first, then [1], then the object, and last
  // the empty array it held.
  auto detach = [&](Value& v) {
    if (v.kind_ == Kind::kArray) arrays.push_back(v.array_);
    if (v.kind_ == Kind::kObject) objects.push_back(v.object_);
    if (v.kind_ == Kind::kArray || v.kind_ == Kind::kObject) {
      v.kind_ = Kind::kNull;
      v.number_ = 0;
    }
  };
  if (array) arrays.push_back(array);
  if (object) objects.push_back(object);
  while (!arrays.empty() || !objects.empty()) {
    if (!arrays.empty()) {
      Array* a = arrays.back();
      arrays.pop_back();
      for (Value& v : *a) detach(v);
      delete a;
    } else {
      Object* o = objects.back();
      objects.pop_back();
      for (auto& [key, v] : *o) detach(v);
      delete o;
    }
  }
}

bool Value::boolean() const { return kind_ == Kind::kBool && bool_; }
double Value::number() const { return kind_ == Kind::kNumber ? number_ : 0; }

const std::string& Value::str() const {
  // Static because a reference is returned and must outlive the call.
  static const std::string kEmpty;
  return kind_ == Kind::kString ? string_ : kEmpty;
}

const Value::Array& Value::array() const {
  static const Array kEmpty;
  return kind_ == Kind::kArray ? *array_ : kEmpty;
}

const Value::Object& Value::object() const {
  static const Object kEmpty;
  return kind_ == Kind::kObject ? *object_ : kEmpty;
}

// Any other kind is discarded and becomes an empty array, so calling this merely to look destroys
// a string or object.
Value::Array& Value::array() {
  if (kind_ != Kind::kArray) {
    Release();
    kind_ = Kind::kArray;
    array_ = new Array;
  }
  return *array_;
}

Value::Object& Value::object() {
  if (kind_ != Kind::kObject) {
    Release();
    kind_ = Kind::kObject;
    object_ = new Object;
  }
  return *object_;
}

// Numbers compare as doubles: 0 equals -0, and a value holding NaN is unequal even to itself.
bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (x->boolean() != y->boolean()) return false;
        break;
      case Value::Kind::kNumber:
        if (x->number() != y->number()) return false;
        break;
      case Value::Kind::kString:
        if (x->str() != y->str()) return false;
        break;
      case Value::Kind::kArray: {
        const auto& xa = x->array();
        const auto& ya = y->array();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Value::Kind::kObject: {
        const auto& xo = x->object();
        const auto& yo = y->object();
        if (xo.size() != yo.size()) return false;
        // Walking in step relies on both objects iterating in the same key order; equal sizes
        // spare `j` an end test. {"a":1,"b":2} against {"a":1,"c":2} fails at the second key,
        // before any member values are compared.
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          work.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace vesk::json
