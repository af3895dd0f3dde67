// The whole Win32/COM subset, for code that wants all of it at once.
#pragma once

#include "types.h"
#include "unknown.h"
#include "registry.h"
#include "oleauto.h"
#include "codepage.h"
#include "com.h"
#include "thread.h"
#include "process.h"
#include "resource.h"
#include "log.h"
#include "service.h"
