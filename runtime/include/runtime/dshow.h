// Everything the system declares of the DirectShow runtime.
#pragma once

#include "runtime/dshow_guids.h"
#include "runtime/dshow_interfaces.h"
#include "runtime/dshow_types.h"
