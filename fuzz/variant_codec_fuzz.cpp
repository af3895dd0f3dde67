// The Variant codec on the raw bytes of a request body. The first byte chooses the byte
// order (bit 0 set: big-endian), how many octets stand before the value (bits 1-3, so
// every alignment a body can give it) and, in bits 4-7, k: while the value is read a
// second time, every k-th BSTR or array allocation fails. The rest is the CDR.
//
// Every input: nothing left alive. A value the codec reads is read alike by the ORB and
// the conversion, from the same bytes to the same place; written back it reads as the
// same value and writes the same bytes again. What it refuses, it refuses with an
// HRESULT or the stream's own exception. Read with allocations failing it is the same
// value, or E_OUTOFMEMORY, or the refusal the clean read gave.
#include <omniORB4/CORBA.h>

#include <KelProv.hh>

#include <string>

#include <win/holders.h>

#include "bridge/variant_codec.h"
#include "bridge/variant_convert.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Body {
  Body(bool bigEndian, int offset, const std::uint8_t* data, std::size_t size)
      : stream(0, true), offset(offset) {
    if (bigEndian) stream.setByteSwapFlag(false);
    for (int i = 0; i < offset; ++i) stream.marshalOctet(0);
    stream.put_octet_array(data, static_cast<int>(size));
  }
  // At the value, ready to read it again.
  void rewind() {
    stream.rewindInputPtr();
    for (int i = 0; i < offset; ++i) stream.unmarshalOctet();
  }
  // Octets read so far.
  std::size_t position() const { return stream.currentInputPtr(); }
  cdrMemoryStream stream;
  int offset;
};

// What a read gave: its HRESULT, or the name and minor code of the stream's exception.
struct Outcome {
  HRESULT hr = S_OK;
  std::string raised;
  bool operator==(const Outcome&) const = default;
};

Outcome readValue(cdrStream& in, VARIANT& to) {
  try {
    return {decodeVariant(in, to), ""};
  } catch (const CORBA::SystemException& e) {
    FUZZ_CHECK(to.vt == VT_EMPTY, "a read that raised left a value");
    return {E_FAIL, std::string(e._name()) + " " + std::to_string(e.minor())};
  }
}

// The exceptions the stream raises on bytes it cannot read (past the end of the
// message, text its code set cannot carry). The ORB's own reading of such bytes is not
// asked: for some TypeCodes it would allocate gigabytes, which the codec exists to avoid.
bool streamRefusal(const std::string& raised) {
  for (const char* name : {"MARSHAL ", "BAD_PARAM ", "DATA_CONVERSION "})
    if (raised.rfind(name, 0) == 0) return true;
  return false;
}

std::string bytesOf(const cdrMemoryStream& s) {
  return {static_cast<const char*>(s.bufPtr()), s.bufSize()};
}

// A VT_UI1 travels to a client as an unsigned short and from one as a short, so a value
// that holds one does not read back what it wrote.
bool holdsByte(const VARIANT& v) {
  VARTYPE element = v.vt & VT_TYPEMASK;
  if (element == VT_UI1) return true;
  if (!(v.vt & VT_ARRAY) || element != VT_VARIANT || !v.parray) return false;
  const auto* elements = static_cast<const VARIANT*>(v.parray->pvData);
  for (ULONG i = 0; i < v.parray->rgsabound[0].cElements; ++i)
    if (holdsByte(elements[i])) return true;
  return false;
}

void checkRoundTrip(const VARIANT& decoded) {
  if (holdsNullArray(decoded)) return;
  FUZZ_CHECK(checkEncodable(decoded) == S_OK, "a value the codec read cannot be written back");
  cdrMemoryStream first(0, true);
  encodeVariant(first, decoded);
  VariantVar again;
  HRESULT hr = decodeVariant(first, *again.get());
  if (holdsByte(decoded)) return;
  FUZZ_CHECK(hr == S_OK, "the codec refuses what it wrote");
  FUZZ_CHECK(!first.checkInputOverrun(1, 1), "the codec left bytes of its own value unread");
  std::string why = variantDifference(decoded, *again.get());
  FUZZ_CHECK(why.empty(), "written and read back, the value changed: " + why);
  cdrMemoryStream second(0, true);
  encodeVariant(second, *again.get());
  FUZZ_CHECK(bytesOf(first) == bytesOf(second), "the same value was written as other bytes");
}

// The ORB reads the same bytes as a KelProv::Variant; the conversion makes a VARIANT of
// it. Both must accept what the codec accepted, and come to the same value and place.
void checkAgainstOrb(Body& body, const VARIANT& decoded, std::size_t end) {
  body.rewind();
  KelProv::Variant viaOrb;
  try {
    viaOrb <<= body.stream;
  } catch (const CORBA::SystemException& e) {
    fuzzFail(std::string("the ORB refuses a value the codec read: ") + e._name());
  }
  FUZZ_CHECK(body.position() == end, "the ORB and the codec end at different places");
  VariantVar converted;
  HRESULT hr = toComVariant(viaOrb, *converted.get());
  FUZZ_CHECK(hr == S_OK, "the conversion refuses a value the codec read");
  std::string why = variantDifference(decoded, *converted.get());
  FUZZ_CHECK(why.empty(), "the codec and the conversion read different values: " + why);
}

void checkFailingAllocations(Body& body, unsigned k, const Outcome& clean,
                             const VARIANT& decoded) {
  body.rewind();
  VariantVar value;
  platform::failAllocations(k);
  Outcome got = readValue(body.stream, *value.get());
  platform::failAllocations(0);
  if (got.hr == E_OUTOFMEMORY) {
    FUZZ_CHECK(value->vt == VT_EMPTY, "a read that ran out of memory left a value");
    return;
  }
  FUZZ_CHECK(got == clean, "with allocations failing the read gave another result");
  if (got.hr == S_OK) {
    std::string why = variantDifference(decoded, *value.get());
    FUZZ_CHECK(why.empty(), "with allocations failing the read gave another value: " + why);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initFuzzOrb("variant_codec_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  LiveCounts live;
  std::uint8_t control = data[0];
  Body body(control & 1, (control >> 1) & 7, data + 1, size - 1);
  {
    body.rewind();
    VariantVar decoded;
    Outcome clean = readValue(body.stream, *decoded.get());
    HRESULT hr = clean.hr;
    if (!clean.raised.empty()) {
      FUZZ_CHECK(streamRefusal(clean.raised), "the codec raised " + clean.raised);
    } else if (hr == S_OK) {
      std::size_t end = body.position();
      checkRoundTrip(*decoded.get());
      checkAgainstOrb(body, *decoded.get(), end);
    } else {
      FUZZ_CHECK(hr == E_INVALIDARG || hr == E_OUTOFMEMORY, "the codec gave " + std::to_string(hr));
      FUZZ_CHECK(decoded->vt == VT_EMPTY, "a refused read left a value");
    }
    if (unsigned k = control >> 4) checkFailingAllocations(body, k, clean, *decoded.get());
  }
  live.check();
  return 0;
}
