// What the stress tests of the built module share besides the graph and its
// fixture (tests/support/module_graph.h): their iteration scale.
#pragma once

#include "tests/support/module_graph.h"

// The iteration counts of the stress tests are sized for a native build;
// the sanitizers run the same tests with fewer rounds so that each stays
// well under a minute.
#if defined(PE_STRESS_SANITIZED)
inline constexpr int kStressScale = 2;
#else
inline constexpr int kStressScale = 1;
#endif

// The stress tests' fixture: the module registered for each test, and gone
// at its end.
using ModuleGraphTest = RegisteredModuleTest<ModuleGraph>;
