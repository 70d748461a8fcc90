// The allocator's settings. Large pages (a day of 50,000 articles is 15 MB, and its rows more)
// come and go on every I/O thread; the memory they took must go back to the system once they are
// sent, or each thread keeps its peak for good.
#if defined(DAVNOPIS_MIMALLOC)
#include <mimalloc.h>

namespace {

struct MimallocSettings {
  MimallocSettings() {
    // Give freed pages back at once instead of keeping them for reuse by the same thread: an
    // I/O thread may sit idle in epoll for hours after its one large page.
    mi_option_set(mi_option_page_reset, 1);
    mi_option_set(mi_option_decommit_delay, 0);
  }
};
const MimallocSettings settings;

}  // namespace
#elif defined(DAVNOPIS_JEMALLOC)
// Read by jemalloc when it starts: purge freed pages within a second, from one thread of its own
// (made before main, so never on the request path), so that an idle process gives them back too.
extern "C" {
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif
