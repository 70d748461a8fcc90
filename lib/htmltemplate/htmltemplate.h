// Page templates with contextual HTML escaping: values handed to templates, and the template
// set that parses files once and executes named templates from many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/time.h"

namespace htmltemplate {

class Value;

// The field table of a C++ struct that templates read by field name. Build one per struct type
// (a function-local static is the usual home) and keep it alive as long as any Value uses it.
//   static const RecordType type = RecordType::For<Point>("Point",
//       {{"X", [](const Point& p) { return Value::Int(p.x); }}});
class RecordType {
 public:
  template <typename T>
  struct Field {
    std::string_view name;
    Value (*get)(const T&);
  };

  template <typename T>
  static RecordType For(std::string typeName, std::initializer_list<Field<T>> fields);

  const std::string& name() const { return name_; }
  // The value of field `field` of the record at `record`; false when the type has no such field.
  bool Get(const void* record, std::string_view field, Value& result) const {
    return Get(record, field, FieldHash(field), result);
  }
  // The same with FieldHash(field) worked out beforehand, as templates do when they are parsed.
  bool Get(const void* record, std::string_view field, uint64_t hash, Value& result) const;

  // The number of field `field` (with hash `hash`) in this type, or -1; with id(), what an
  // executor may remember to skip the lookup the next time it meets this type.
  int SlotOf(std::string_view field, uint64_t hash) const;
  // The value of the field numbered `slot` (from SlotOf) of the record at `record`.
  void GetSlot(const void* record, int slot, Value& result) const;
  // A number that no other field table has (copies of one share it); never 0.
  uint32_t id() const { return id_; }

  static constexpr uint64_t FieldHash(std::string_view field) {
    uint64_t h = 14695981039346656037u;  // FNV-1a
    for (char c : field) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
    return h;
  }

 private:
  using Erased = void (*)();
  struct Entry {
    std::string name;
    uint64_t hash;
    Erased get;
  };
  RecordType() = default;
  void index();

  std::string name_;
  std::vector<Entry> fields_;
  std::vector<int> slots_;  // open addressing by hash: index into fields_, or -1
  Value (*call_)(Erased get, const void* record) = nullptr;
  uint32_t id_ = 0;
};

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
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Double(double d);
  static Value Text(std::string text);
  static Value TextRef(std::string_view text);
  // Trusted HTML: inserted unchanged in element text, escaped in other places.
  static Value Html(std::string html);
  static Value HtmlRef(std::string_view html);
  static Value Time(const base::Instant& t);
  static Value MakeList(List items);
  static Value MakeMap(Map entries);
  // A record of `type` at `record`, borrowed: `record` and `type` must outlive every use.
  static Value RecordRef(const RecordType& type, const void* record);

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::Text || kind_ == Kind::Html; }
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  double AsDouble() const { return u_.d; }
  // The text of a Text or Html value.
  std::string_view AsText() const { return {u_.s.p, u_.s.n}; }
  base::Instant AsTime() const;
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

// A set of named templates built from files, then executed. Parse must not run concurrently
// with anything else on the set; Execute is const and safe from any number of threads at once.
// A moved-from set may only be assigned to or destroyed.
//   Set set;  base::Error err = set.Parse("home.html", "<p>{{.}}</p>");
//   std::string out;  err = set.Execute("home.html", Value::TextRef("a<b"), out);  // <p>a&lt;b</p>
class Set {
 public:
  Set();
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Parses the text of one file into the set: the whole text becomes the template named by the
  // file's base name, each {{define "x"}} the template x. A later file's non-empty definition
  // replaces an earlier one; two non-empty definitions of one name in one file are an error.
  // Errors read "template: FILE:LINE: reason"; on error the set is unchanged.
  base::Error Parse(std::string_view fileName, std::string_view text);

  bool Has(std::string_view name) const;
  // The names of all templates, sorted.
  std::vector<std::string> Names() const;

  // Whether executing template `name` can read a field called `field` of any value: some
  // action of it, or of a template it calls, names that field. An undefined name reads nothing.
  // Lets a caller skip preparing values a page never prints.
  bool Reads(std::string_view name, std::string_view field) const;

  // Works out now how every template escapes as a page, so that no later execution takes a
  // lock; a template that cannot be escaped keeps its error for the executions that meet it.
  void PrepareAll() const;

  // Executes template `name` with `.` = data, appending its output to `out`. An undefined name
  // or a template that cannot be escaped fails before any output, the same way every time; an
  // error during execution leaves the output written so far in `out`.
  base::Error Execute(std::string_view name, const Value& data, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- implementation of the templates above ----

// The small constructors are here so that record field getters compile down to a few stores.
inline Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.u_.b = b;
  return v;
}

inline Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.u_.i = i;
  return v;
}

inline Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.u_.d = d;
  return v;
}

inline Value Value::TextRef(std::string_view text) {
  Value v;
  v.kind_ = Kind::Text;
  v.u_.s = {text.data(), text.size()};
  return v;
}

inline Value Value::HtmlRef(std::string_view html) {
  Value v = TextRef(html);
  v.kind_ = Kind::Html;
  return v;
}

inline Value Value::Time(const base::Instant& t) {
  Value v;
  v.kind_ = Kind::Time;
  v.u_.t = {t.seconds, t.nanos, t.offset, t.set};
  return v;
}

inline Value Value::RecordRef(const RecordType& type, const void* record) {
  Value v;
  v.kind_ = Kind::Record;
  v.u_.rec = {&type, record};
  return v;
}

inline void RecordType::GetSlot(const void* record, int slot, Value& result) const {
  // Built in place: assigning a returned Value costs more than the lookup.
  result.~Value();
  new (&result) Value(call_(fields_[static_cast<size_t>(slot)].get, record));
}

inline base::Instant Value::AsTime() const {
  base::Instant t;
  t.seconds = u_.t.seconds;
  t.nanos = u_.t.nanos;
  t.offset = u_.t.offset;
  t.set = u_.t.set;
  return t;
}

template <typename T>
RecordType RecordType::For(std::string typeName, std::initializer_list<Field<T>> fields) {
  RecordType type;
  type.name_ = std::move(typeName);
  for (const Field<T>& f : fields) {
    type.fields_.push_back(
        {std::string(f.name), FieldHash(f.name), reinterpret_cast<Erased>(f.get)});
  }
  type.index();
  type.call_ = [](Erased get, const void* record) {
    return reinterpret_cast<Value (*)(const T&)>(get)(*static_cast<const T*>(record));
  };
  return type;
}

}  // namespace htmltemplate
