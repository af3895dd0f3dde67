// The KelProv::Variant of a request or reply read and written straight between the ORB's
// CDR stream and a VARIANT, with the meaning the conversion gives it and nothing else: no
// CORBA::Any, TypeCode or element Variant is ever built. Only simple TypeCodes are read
// (the one kind of the type table for each vt, tk_null or tk_void where nothing travels),
// nesting is bounded before it is followed, and every length is held against the bytes
// left, so a hostile request costs no more than its own size and is refused at once.
#pragma once

#include <omniORB4/CORBA.h>

#include <win/oleauto.h>

// Reads one Variant from `in` into `to` (cleared first). On failure `to` is VT_EMPTY
// and the HRESULT is E_INVALIDARG for every value refused (E_OUTOFMEMORY if memory ran
// out); the stream is left where reading stopped.
HRESULT decodeVariant(cdrStream& in, VARIANT& to);

// S_OK when toCorbaVariant would accept `from`, else its HRESULT. Nothing is allocated.
HRESULT checkEncodable(const VARIANT& from);

// Writes `from`, which checkEncodable accepted, as the ORB writes the Variant that
// toCorbaVariant makes of it, byte for byte.
void encodeVariant(cdrStream& out, const VARIANT& from);
