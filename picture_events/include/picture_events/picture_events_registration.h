// What the module registers for the picture events filter, and the module's
// class table with its one row.
#pragma once

#include "module/factory_table.h"

// The two pin records, "In" then "Out", each with one media type entry of
// null major type and subtype (every media type).
extern const REGFILTERPINS kPictureEventsPins[2];
extern const FilterSetupRecord kPictureEventsSetupRecord;
