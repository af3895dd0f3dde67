// Variants on the wire through the running gateway: members a vt does not use are read
// and ignored as the conversion ignores them, a reply larger than a message may be is
// refused whole, and what a request may hold is bounded by its size and by the setting
// for all requests in flight.
#include "raw_giop.h"

#include <omniORB4/minorCode.h>

#include "tests/codec/unused_members.h"

namespace e2e {
namespace {

constexpr CORBA::ULong kOutOfMemory = 0x8007000E;

std::string bytesOf(const KelProv::Variant& v) {
  cdrMemoryStream out(0, true);
  v >>= out;
  return {static_cast<const char*>(out.bufPtr()), out.bufSize()};
}

class VariantWire : public RawGateway {};

// Each value set as the id over IIOP is taken, and read back as the value it means.
TEST_F(VariantWire, MembersAVtDoesNotUseAreIgnored) {
  Connection c(target);
  ASSERT_TRUE(c.ok());
  for (const unused::Case& u : unused::cases()) {
    SCOPED_TRACE(u.name);
    Reply set =
        call(c, request(target, 2, true, 1, "_set_id", [&](cdrStream& s) { u.sent >>= s; }));
    ASSERT_EQ(set.status, 0u) << set.exception << " 0x" << std::hex << set.minor;
    Reply got = call(c, request(target, 2, true, 2, "_get_id", [](cdrStream&) {}));
    ASSERT_EQ(got.status, 0u) << got.exception;
    EXPECT_EQ(bytesOf(resultOf(got)), bytesOf(u.means));
  }
}

// n strings of two characters as execute's param: each comes back with a byte-order mark
// of two bytes more than the request gave it.
std::function<void(cdrStream&)> twoCharStrings(CORBA::ULong n) {
  return executeWith([n](cdrStream& s) {
    s.marshalShort(kArray | 8);
    s.marshalULong(CORBA::tk_null);
    s.marshalULong(n);
    for (CORBA::ULong i = 0; i < n; ++i) {
      s.marshalShort(8);
      s.marshalULong(CORBA::tk_wstring);
      s.marshalULong(0);
      s.marshalULong(4);  // octets, UTF-16 big-endian without a mark
      for (char o : {'\0', 'a', '\0', 'b'}) s.marshalOctet(static_cast<CORBA::Octet>(o));
      s.marshalULong(0);
    }
  });
}

// The echo of a request just under the message limit is over it: refused whole, with the
// ORB's own exception, and the connection goes on serving.
TEST_F(VariantWire, AReplyPastTheMessageLimitIsRefusedWhole) {
  Connection c(target);
  ASSERT_TRUE(c.ok());
  std::string bytes = request(target, 2, true, 1, "execute", twoCharStrings(87377));
  ASSERT_LT(bytes.size(), 2u << 20) << "the request itself fits";
  Reply r = call(c, bytes);
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.exception, "IDL:omg.org/CORBA/MARSHAL:1.0");
  EXPECT_EQ(r.minor, static_cast<CORBA::ULong>(omni::MARSHAL_MessageSizeExceedLimit));
  expectServing(c);
  Reply small = call(c, request(target, 2, true, 2, "execute", twoCharStrings(1000)));
  EXPECT_EQ(small.status, 0u) << small.exception;
}

// A VT_ARRAY | VT_VARIANT of n VT_I4 elements: each 16 bytes sent, 24 held.
std::function<void(cdrStream&)> longElements(CORBA::ULong n) {
  return executeWith([n](cdrStream& s) {
    s.marshalShort(kArray | kVariant);
    s.marshalULong(CORBA::tk_null);
    s.marshalULong(n);
    for (CORBA::ULong i = 0; i < n; ++i) {
      s.marshalShort(kI4);
      s.marshalULong(CORBA::tk_long);
      s.marshalLong(static_cast<CORBA::Long>(i));
      s.marshalULong(0);
    }
  });
}

// A request that would hold five times its size, the hostile shape of empty sub-arrays,
// is refused while one of the same size made of plain values passes.
TEST_F(VariantWire, ARequestHoldsAtMostThreeTimesItsSize) {
  Connection c(target);
  ASSERT_TRUE(c.ok());
  Reply refused = call(c, request(target, 2, true, 1, "execute", executeWith([](cdrStream& s) {
                                    constexpr CORBA::ULong n = 174754;
                                    s.marshalShort(kArray | kVariant);
                                    s.marshalULong(CORBA::tk_null);
                                    s.marshalULong(n);
                                    for (CORBA::ULong i = 0; i < n; ++i) {
                                      s.marshalShort(kArray | kVariant);
                                      s.marshalULong(CORBA::tk_null);
                                      s.marshalULong(0);
                                    }
                                  })));
  EXPECT_EQ(refused.status, 2u);
  EXPECT_EQ(refused.exception, "IDL:omg.org/CORBA/BAD_OPERATION:1.0");
  EXPECT_EQ(refused.minor, kOutOfMemory);
  Reply plain = call(c, request(target, 2, true, 2, "execute", longElements(80000)));
  EXPECT_EQ(plain.status, 0u) << plain.exception;
  expectServing(c);
}

// With the budget for all requests in flight at its least, 1 MiB, a request that would
// hold more is refused; smaller ones pass.
class SmallDecodeBudget : public RawGateway {
 protected:
  std::vector<std::string> gatewayEnv() const override {
    return {"PELORUS_DECODE_BUDGET_BYTES=1048576"};
  }
};

TEST_F(SmallDecodeBudget, ARequestPastTheBudgetIsRefused) {
  Connection c(target);
  ASSERT_TRUE(c.ok());
  Reply refused = call(c, request(target, 2, true, 1, "execute", longElements(80000)));
  EXPECT_EQ(refused.status, 2u);
  EXPECT_EQ(refused.exception, "IDL:omg.org/CORBA/BAD_OPERATION:1.0");
  EXPECT_EQ(refused.minor, kOutOfMemory);
  Reply small = call(c, request(target, 2, true, 2, "execute", longElements(20000)));
  EXPECT_EQ(small.status, 0u) << small.exception;
  expectServing(c);
}

}  // namespace
}  // namespace e2e
