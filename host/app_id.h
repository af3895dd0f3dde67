// The program's own AppID, fixed once and never changed: registration writes it, the
// entry checks for it, and `pelorus-reg appid` prints its key.
#pragma once

#include <win/com.h>

inline constexpr GUID kAppId = platform::makeGuid("ECCBC0E7-24E3-46D1-8088-B673FD7E547C");
// The braced text form, the name of the key under HKEY_CLASSES_ROOT\AppID.
inline constexpr platform::GuidText kAppIdText = platform::bracedGuid(kAppId);
inline constexpr const char* kAppIdKey = kAppIdText.text;
