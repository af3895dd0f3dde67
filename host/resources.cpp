// The program's resources, registered with the platform when the executable starts.
#include "resources.h"

#include <iterator>

#include <win/resource.h>

namespace {

const platform::StringResource kStrings[] = {
    {IDS_SERVICENAME, "Pelorus"},
};

[[maybe_unused]] const bool registered =
    platform::registerResources(kStrings, std::size(kStrings), nullptr, 0);

}  // namespace
