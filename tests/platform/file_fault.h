// The file-fault guard lives in tests/support/process_guards.h; this name stays for the tests
// that include it here.
#pragma once

#include "tests/support/process_guards.h"

using test_support::ScopedFileFault;
