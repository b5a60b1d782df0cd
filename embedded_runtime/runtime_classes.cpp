// The runtime's class table: one row per class that loading the library
// registers with the COM runtime. Each object's file supplies its creation
// function.
#include "module/factory_table.h"

namespace {

// Rows are added as the runtime's objects are built. The table must not be
// empty (a zero-length array), so a placeholder row names nothing until then.
const FactoryEntry kRuntimeRows[] = {
    {u"(none)", &CLSID_NULL, nullptr, nullptr, nullptr},
};

}  // namespace

const FactoryTable ModuleFactoryTable = {kRuntimeRows, 0};
