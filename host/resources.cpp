// The program's resources, registered with the platform when the executable starts.
#include "host/resources.h"

#include <cstring>
#include <iterator>

#include <win/resource.h>

#include "host/resource_texts.h"
#include "host/version_info.h"

namespace {

// ServiceModule::entry() loads this text into serviceName, the name used for the service
// dispatcher and the LocalService registry value.
const platform::StringResource kStrings[] = {
    {IDS_SERVICENAME, "Pelorus"},
};

// Counts up to the first null byte and leaves the terminator out.
DWORD sizeOf(const char* text) { return static_cast<DWORD>(std::strlen(text)); }

const platform::DataResource kData[] = {
    {"REGISTRY", MAKEINTRESOURCEA(IDR_APPID_SCRIPT), kAppIdScript, sizeOf(kAppIdScript)},
    {"REGISTRY", MAKEINTRESOURCEA(IDR_EVENTSINK_SCRIPT), kEventSinkScript,
     sizeOf(kEventSinkScript)},
    {"TYPELIB", MAKEINTRESOURCEA(IDR_TYPELIB), kTypeLibrary, sizeOf(kTypeLibrary)},
    {RT_VERSION, MAKEINTRESOURCEA(1), versionInfo().data(),
     static_cast<DWORD>(versionInfo().size())},
};

// Its initializer makes the registration call during static initialization. It must stay below
// both tables: objects in one file are initialized in order of definition, and kData is filled at
// run time through sizeOf() and versionInfo().
[[maybe_unused]] const bool registered =
    platform::registerResources(kStrings, std::size(kStrings), kData, std::size(kData));

}  // namespace
