#include "lib/pg/pg.h"

#include <gtest/gtest.h>

#include "lib/pg/conninfo.h"
#include "lib/pg/testing.h"

namespace pg {
namespace {

using testing::Env;
using testing::Run;

}  // namespace
}  // namespace pg
