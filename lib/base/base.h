// The vocabulary every layer shares: errors and instants.
#pragma once

#include "lib/base/error.h"
#include "lib/base/time.h"
