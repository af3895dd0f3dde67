// The program's version resource: a VS_VERSIONINFO block in its documented layout, whose
// string table carries "OLESelfRegister" (the mark of a self-registering program).
#pragma once

#include <vector>

#include <win/types.h>

const std::vector<BYTE>& versionInfo();
