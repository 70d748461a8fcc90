// The values templates work on: scalars, text, lists, maps and borrowed records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/time.h"

namespace htmltemplate {

class RecordType;

// A value a template works on: null, bool, integer, double, text, trusted HTML, instant, list,
// map with text keys, or record. Copies are cheap: lists, maps and owned text are shared, and the
// *Ref forms borrow, so the borrowed object must outlive every execution that sees the value.
//   Value page = Value::MakeMap({{"title", Value::TextRef(title)}, {"n", Value::Int(3)}});
class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Double, Text, Html, Time, List, Map, Record };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // null
  // The small constructors are defined here so that record field getters compile down to a
  // few stores.
  static Value Bool(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.u_.b = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.u_.i = i;
    return v;
  }
  static Value Double(double d) {
    Value v;
    v.kind_ = Kind::Double;
    v.u_.d = d;
    return v;
  }
  static Value Text(std::string text);
  static Value TextRef(std::string_view text) {
    Value v;
    v.kind_ = Kind::Text;
    v.u_.s = {text.data(), text.size()};
    return v;
  }
  // Trusted HTML: inserted unchanged in element text, escaped in other places.
  static Value Html(std::string html);
  static Value HtmlRef(std::string_view html) {
    Value v;
    v.kind_ = Kind::Html;
    v.u_.s = {html.data(), html.size()};
    return v;
  }
  static Value Time(const base::Instant& t) {
    Value v;
    v.kind_ = Kind::Time;
    v.u_.t = {t.seconds, t.nanos, t.offset, t.set};
    return v;
  }
  static Value MakeList(List items);
  static Value MakeMap(Map entries);
  // A record of `type` at `record`, borrowed: `record` and `type` must outlive every use.
  static Value RecordRef(const RecordType& type, const void* record) {
    Value v;
    v.kind_ = Kind::Record;
    v.u_.rec = {&type, record};
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::Text || kind_ == Kind::Html; }
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  double AsDouble() const { return u_.d; }
  // The text of a Text or Html value.
  std::string_view AsText() const { return {u_.s.p, u_.s.n}; }
  base::Instant AsTime() const {
    base::Instant t;
    t.seconds = u_.t.seconds;
    t.nanos = u_.t.nanos;
    t.offset = u_.t.offset;
    t.set = u_.t.set;
    return t;
  }
  const List& AsList() const { return *u_.list; }
  const Map& AsMap() const { return *u_.map; }
  const RecordType& recordType() const { return *u_.rec.type; }
  const void* record() const { return u_.rec.p; }

  // False for false, 0, 0.0, "", empty HTML, null, an empty list or map and the zero instant.
  bool Truth() const;
  // The name used in error texts: "text", "int", ..., or the record type's name.
  std::string_view TypeName() const;

 private:
  struct TextPart {
    const char* p;
    size_t n;
  };
  struct TimePart {
    int64_t seconds;
    int32_t nanos;
    int32_t offset;
    bool set;
  };
  struct RecordPart {
    const RecordType* type;
    const void* p;
  };
  union Payload {
    bool b;
    int64_t i;
    double d;
    TextPart s;
    TimePart t;
    const List* list;
    const Map* map;
    RecordPart rec;
  };

  Kind kind_ = Kind::Null;
  Payload u_{};
  std::shared_ptr<const void> owner_;  // keeps owned text, lists and maps alive
};

}  // namespace htmltemplate
