// The demo program's own texts, loaded like the library's through a Loc::QTModule.
#pragma once

#include <QString>
#include <widgetkit/locmodules.h>

#define DEMO_TEXT(name, english) extern QString DEMO__##name;
#include "demotexts.def"
#undef DEMO_TEXT

constexpr int DEMO_COUNT = 71;
constexpr uint32_t DEMO_STAMP = 0x5DE30A01u;

// The demo's module "widgetkit-demo" (not required: English stays without it).
Loc::QTModule* makeDemoModule();
