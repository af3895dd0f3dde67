// Values between the ORB's KelProv::Variant and the provider's VARIANT. Both report
// failure by HRESULT (E_INVALIDARG for every value they refuse). A wstring inside an any
// needs an initialised ORB (its code sets), as in the gateway.
#pragma once

#include <KelProv.hh>

#include <win/oleauto.h>

#include "variant_types.h"

// `from` stays the caller's; `to` is a freshly constructed Variant, partly filled on
// failure (the caller discards it).
HRESULT toCorbaVariant(const VARIANT& from, KelProv::Variant& to);

// `to` is cleared first; on failure it is VT_EMPTY with nothing left allocated.
HRESULT toComVariant(const KelProv::Variant& from, VARIANT& to);
