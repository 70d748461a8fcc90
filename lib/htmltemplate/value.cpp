/*
 * Builds the values that own their data, tests values for truth and names their types. The owning
 * factories move their argument into a shared heap object, point the payload at it and hold it
 * through owner_, so copies share one constant object.
 */
#include "lib/htmltemplate/value.h"

#include "lib/htmltemplate/record_type.h"

namespace htmltemplate {

Value Value::Text(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  // The view must be of the heap string: a short string can keep its characters inside the object,
  // so a view of `text` would not survive the move.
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
  // Taken before the move below, which leaves `owned` null.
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
      // NaN compares unequal to 0, so it is true; -0.0 is false.
      return u_.d != 0;
    case Kind::Text:
    case Kind::Html:
      // Only the length counts: the text "0" is true.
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
