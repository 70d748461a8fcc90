/*
 * Builds an open-addressing hash table over a record's fields and probes it to turn a field name
 * into its index; index() has to run before a lookup.
 */
#include "lib/htmltemplate/record_type.h"

#include <atomic>

#include "lib/htmltemplate/record_access.h"

namespace htmltemplate {

void RecordType::index() {
  static std::atomic<uint32_t> ids{0};
  id_ = ids.fetch_add(1, std::memory_order_relaxed) + 1;
  // A power of two at least twice the field count, so `& (size - 1)` wraps the probe and a -1 is
  // left to end it: 3 fields get 8 slots.
  size_t size = 4;
  while (size < fields_.size() * 2) size *= 2;
  slots_.assign(size, -1);
  for (size_t i = 0; i < fields_.size(); ++i) {
    size_t s = fields_[i].hash & (size - 1);
    while (slots_[s] >= 0) s = (s + 1) & (size - 1);
    slots_[s] = static_cast<int>(i);
  }
}

int RecordAccess::SlotOf(const RecordType& type, std::string_view field, uint64_t hash) {
  const size_t mask = type.slots_.size() - 1;
  for (size_t s = hash & mask; type.slots_[s] >= 0; s = (s + 1) & mask) {
    const RecordType::Entry& e = type.fields_[static_cast<size_t>(type.slots_[s])];
    if (e.hash == hash && e.name == field) return type.slots_[s];
  }
  return -1;
}

bool RecordType::Get(const void* record, std::string_view field, Value& result) const {
  return RecordAccess::Get(*this, record, field, FieldHash(field), result);
}

}  // namespace htmltemplate
