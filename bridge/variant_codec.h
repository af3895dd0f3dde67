// The KelProv::Variant of a request or reply read and written straight between the ORB's
// CDR stream and a VARIANT, with the meaning the conversion gives it and nothing else: no
// CORBA::Any, TypeCode or element Variant is ever built. Only simple TypeCodes are read
// (the one kind of the type table for each vt; in a member the vt does not use, any
// kind without parameters), nesting is bounded before it is followed, every length is
// held against the bytes left, and what the value holds against its own size, so a
// hostile request costs no more than a small multiple of its size and is refused at once.
#pragma once

#include <omniORB4/CORBA.h>

#include <cstddef>

#include <win/oleauto.h>

#include "decode_budget.h"

// Reads one Variant from `in` into `to` (cleared first), what it holds counted on
// `budget`. On failure `to` is VT_EMPTY: E_INVALIDARG for every value refused,
// E_OUTOFMEMORY if memory or the budget ran out. The stream's own exceptions (a message
// that ends too early, text its code set cannot carry) pass out unchanged. The stream is
// left where reading stopped.
HRESULT decodeVariant(cdrStream& in, VARIANT& to, DecodeBudget& budget);
// The same on a budget of its own, given back when the read ends.
HRESULT decodeVariant(cdrStream& in, VARIANT& to);

// S_OK when toCorbaVariant would accept `from`, else its HRESULT. Nothing is allocated.
HRESULT checkEncodable(const VARIANT& from);

// Writes `from`, which checkEncodable accepted, as the ORB writes the Variant that
// toCorbaVariant makes of it, byte for byte.
void encodeVariant(cdrStream& out, const VARIANT& from);

// A client's side of the same Variant, for calls made with the codec: a request's
// Variant written as a client sends it and a reply's read as a client receives it (they
// differ only in a ui1, sent as a short and received as an unsigned short, which the
// reply read takes either way), with decodeVariant's bounds on a budget of its own.
void encodeRequestVariant(cdrStream& out, const VARIANT& from);
HRESULT decodeReplyVariant(cdrStream& in, VARIANT& to);

// The bytes encodeVariant writes for `from` into a stream with the code sets of
// `codeSets`, starting `offset` bytes into the message.
std::size_t encodedSize(const VARIANT& from, const cdrStream& codeSets, std::size_t offset);

// The size of the reply body `from` makes, answering a request read from `request`;
// raises the ORB's MARSHAL for a message past its limit when the reply would be larger
// than the ORB may send, before anything of it is written.
std::size_t checkReplySize(const VARIANT& from, const cdrStream& request);
