// The fixed identities of the program's COM class EventSink, chosen once and never
// changed: the sink answers for IID_IEventSink, registration writes all three.
#pragma once

#include <win/com.h>

inline constexpr CLSID CLSID_EventSink = platform::makeGuid("EDC25A55-9380-412E-AA14-1BFE5C410F0F");
inline constexpr IID IID_IEventSink = platform::makeGuid("471A82BE-522F-4810-A17A-C695541745C0");
inline constexpr GUID LIBID_PELORUSLib = platform::makeGuid("5D4C733A-41E5-4643-B179-32075D5FCDA0");
