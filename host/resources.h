// Ids of the program's resources (the table is in resources.cpp).
#pragma once

#include <win/types.h>

constexpr UINT IDS_SERVICENAME = 100;
// Type "REGISTRY": the AppID script and the EventSink script.
constexpr UINT IDR_APPID_SCRIPT = 100;
constexpr UINT IDR_EVENTSINK_SCRIPT = 101;
// Type "TYPELIB".
constexpr UINT IDR_TYPELIB = 1;
