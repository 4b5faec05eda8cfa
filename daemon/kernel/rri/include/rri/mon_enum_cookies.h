// The monitor's list protocol state now lives in one shared header.
#pragma once

#include "mon/enum_cookies.h"
