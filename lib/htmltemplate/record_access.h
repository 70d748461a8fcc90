// What the template engine itself uses of a RecordType beyond its public face: fields found
// by a hash worked out when a template is parsed, and numbered so that an executor can
// remember where it found one.
#pragma once

#include <cstdint>
#include <new>
#include <string_view>

#include "lib/htmltemplate/record_type.h"

namespace htmltemplate {

struct RecordAccess {
  static constexpr uint64_t FieldHash(std::string_view field) {
    return RecordType::FieldHash(field);
  }

  // A number that no other field table has (copies of one share it); never 0.
  static uint32_t Id(const RecordType& type) { return type.id_; }

  // The number of field `field` (with hash `hash`) in `type`, or -1.
  static int SlotOf(const RecordType& type, std::string_view field, uint64_t hash);

  // Sets `result` to the field numbered `slot` (from SlotOf) of the record at `record`. When
  // the getter throws, `result` is left null.
  static void GetSlot(const RecordType& type, const void* record, int slot, Value& result) {
    // Built in place: assigning or moving a returned Value costs a tenth of a page. The guard
    // makes `result` a value again if the getter throws after the old one is gone, so that it
    // is never destroyed twice; on the way that returns it does nothing.
    struct Guard {
      Value* pending;
      ~Guard() {
        if (pending != nullptr) new (pending) Value();
      }
    } guard{&result};
    result.~Value();
    new (&result) Value(type.call_(type.fields_[static_cast<size_t>(slot)].get, record));
    guard.pending = nullptr;
  }

  // RecordType::Get with the hash of `field` worked out beforehand.
  static bool Get(const RecordType& type, const void* record, std::string_view field, uint64_t hash,
                  Value& result) {
    const int slot = SlotOf(type, field, hash);
    if (slot < 0) return false;
    GetSlot(type, record, slot, result);
    return true;
  }
};

}  // namespace htmltemplate
