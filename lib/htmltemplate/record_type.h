// The field table of a C++ struct, through which templates read its fields by name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/htmltemplate/value.h"

namespace htmltemplate {

struct RecordAccess;

// The field table of a C++ struct that templates read by field name. Build one per struct type
// (a function-local static is the usual home) and keep it alive as long as any Value uses it.
// A getter may throw: the exception passes through Get and Set::Execute, and the value being
// set is left null, never half made.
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
  static RecordType For(std::string typeName, std::initializer_list<Field<T>> fields) {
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

  const std::string& name() const { return name_; }
  // Sets `result` to the value of field `field` of the record at `record`; false (and `result`
  // unchanged) when the type has no such field. When the getter throws, `result` is null.
  bool Get(const void* record, std::string_view field, Value& result) const;

 private:
  friend struct RecordAccess;  // the executor's lookups by precomputed hash and slot

  using Erased = void (*)();
  struct Entry {
    std::string name;
    uint64_t hash;
    Erased get;
  };
  RecordType() = default;
  void index();

  static constexpr uint64_t FieldHash(std::string_view field) {
    uint64_t h = 14695981039346656037u;  // FNV-1a
    for (char c : field) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
    return h;
  }

  std::string name_;
  std::vector<Entry> fields_;
  std::vector<int> slots_;  // open addressing by hash: index into fields_, or -1
  Value (*call_)(Erased get, const void* record) = nullptr;
  uint32_t id_ = 0;  // no other field table has it (copies share it); never 0
};

}  // namespace htmltemplate
