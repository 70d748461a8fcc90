#include <atomic>
#include <new>

#include "lib/htmltemplate/htmltemplate.h"

namespace htmltemplate {

void RecordType::index() {
  static std::atomic<uint32_t> ids{0};
  id_ = ids.fetch_add(1, std::memory_order_relaxed) + 1;
  size_t size = 4;
  while (size < fields_.size() * 2) size *= 2;
  slots_.assign(size, -1);
  for (size_t i = 0; i < fields_.size(); ++i) {
    size_t s = fields_[i].hash & (size - 1);
    while (slots_[s] >= 0) s = (s + 1) & (size - 1);
    slots_[s] = static_cast<int>(i);
  }
}

int RecordType::SlotOf(std::string_view field, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash & mask; slots_[s] >= 0; s = (s + 1) & mask) {
    const Entry& e = fields_[static_cast<size_t>(slots_[s])];
    if (e.hash == hash && e.name == field) return slots_[s];
  }
  return -1;
}

bool RecordType::Get(const void* record, std::string_view field, uint64_t hash,
                     Value& result) const {
  const int slot = SlotOf(field, hash);
  if (slot < 0) return false;
  GetSlot(record, slot, result);
  return true;
}

Value Value::Text(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  Value v = TextRef(*owned);
  v.owner_ = std::move(owned);
  return v;
}

Value Value::Html(std::string html) {
  Value v = Text(std::move(html));
  v.kind_ = Kind::Html;
  return v;
}

Value Value::MakeList(List items) {
  auto owned = std::make_shared<const List>(std::move(items));
  Value v;
  v.kind_ = Kind::List;
  v.u_.list = owned.get();
  v.owner_ = std::move(owned);
  return v;
}

Value Value::MakeMap(Map entries) {
  auto owned = std::make_shared<const Map>(std::move(entries));
  Value v;
  v.kind_ = Kind::Map;
  v.u_.map = owned.get();
  v.owner_ = std::move(owned);
  return v;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return u_.b;
    case Kind::Int:
      return u_.i != 0;
    case Kind::Double:
      return u_.d != 0;
    case Kind::Text:
    case Kind::Html:
      return u_.s.n != 0;
    case Kind::Time:
      return u_.t.set;
    case Kind::List:
      return !u_.list->empty();
    case Kind::Map:
      return !u_.map->empty();
    case Kind::Record:
      return true;
  }
  return false;
}

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Double:
      return "double";
    case Kind::Text:
      return "text";
    case Kind::Html:
      return "HTML";
    case Kind::Time:
      return "instant";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Record:
      return u_.rec.type->name();
  }
  return "?";
}

}  // namespace htmltemplate
