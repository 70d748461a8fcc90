// Feeds arbitrary bytes to the parsers that read what a server or a setting sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/pg/conninfo.h"
#include "lib/pg/timestamp.h"
#include "lib/pg/wire.h"

// Turns each input into one parser run: the first byte modulo 4 picks the case, and the bytes
// after it are what is parsed. The connection string and row cases also compare two results that
// must agree and trap when they differ; the others only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a selector byte, size - 1 would wrap round.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto [p, err] = pg::ParseConnString(in);
      if (err.ok()) {
        // Any accepted password must survive quoting and reparsing: it's goes back in as 'it\'s'.
        auto [again, err2] = pg::ParseConnString("password=" + pg::QuoteConnValue(p.password));
        if (!err2.ok() || again.password != p.password) __builtin_trap();
      }
      break;
    }
    case 1: {
      (void)pg::ParseTimestampTz(in);
      (void)pg::ParseTimestamp(in);
      break;
    }
    case 2: {
      (void)pg::wire::ParseNotice(in);
      auto [cols, err] = pg::wire::ParseRowDescription(in);
      // Reading the fields in order, walking on, finds what reading each alone finds.
      size_t from = 0, at = 2;
      // The same bytes serve as description and row, so the counts may disagree; the extra index
      // asks for a field past the described columns.
      for (size_t i = 0; i < cols.size() + 1 && i < 64; ++i) {
        auto alone = pg::wire::DataRowField(in, i);
        auto walked = pg::wire::DataRowFieldFrom(in, i, from, at);
        if (alone.error.ok() != walked.error.ok()) __builtin_trap();
        if (alone.error.ok() && alone.value != walked.value) __builtin_trap();
      }
      break;
    }
    default: {
      pg::wire::Message msg;
      size_t used = 0;
      std::string_view rest = in;
      // Ends only if every whole message sets a nonzero length in used.
      while (pg::wire::CutMessage(rest, msg, used) == pg::wire::Cut::Whole)
        rest.remove_prefix(used);
      break;
    }
  }
  return 0;
}
