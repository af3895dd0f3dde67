/*
 * Checks that the two holder classes keep one owner for a BSTR or VARIANT through out(), moves,
 * assignment and hand-over to the caller. The fixture's counts, taken around each test, show
 * whatever a holder did not free.
 */
#include <utility>

#include <win/holders.h>

#include "counted.h"

namespace {

using Holders = NoLeaks<>;

void produce(BSTR* out, const OLECHAR* value) { *out = SysAllocString(value); }

TEST_F(Holders, BstrVarOwnsAndHandsOver) {
  BstrVar s;
  EXPECT_EQ(s.in(), nullptr);
  EXPECT_EQ(s.length(), 0u);
  produce(s.out(), u"one");
  produce(s.out(), u"two");  // out() freed "one"
  EXPECT_EQ(std::u16string(s.in()), u"two");

  BstrVar moved(std::move(s));
  EXPECT_EQ(s.in(), nullptr);
  EXPECT_EQ(moved.length(), 3u);
  s = std::move(moved);
  // _retn() gives the string up, so the caller has to free it.
  BSTR taken = s._retn();
  EXPECT_EQ(s.in(), nullptr);
  SysFreeString(taken);

  s = SysAllocString(u"three");
  s = SysAllocString(u"four");  // frees "three"
  s.reset();
  EXPECT_FALSE(s);
}

TEST_F(Holders, VariantVarOwnsAndHandsOver) {
  VariantVar v;
  EXPECT_EQ(v->vt, VT_EMPTY);
  v.out()->vt = VT_BSTR;
  v->bstrVal = SysAllocString(u"kept");
  VARIANT lent = v.in();  // by value: the holder still owns the string
  EXPECT_EQ(lent.bstrVal, v->bstrVal);

  VARIANT* slot = v.out();  // frees the string
  EXPECT_EQ(slot->vt, VT_EMPTY);
  slot->vt = VT_ARRAY | VT_I4;
  slot->parray = SafeArrayCreateVector(VT_I4, 0, 3);

  VariantVar moved(std::move(v));
  EXPECT_EQ(v->vt, VT_EMPTY);
  EXPECT_EQ(moved->vt, VT_ARRAY | VT_I4);
  // detach() leaves the holder empty and `again` takes the array over, so it is freed once.
  VARIANT taken = moved.detach();
  EXPECT_EQ(moved->vt, VT_EMPTY);
  VariantVar again(taken);
  v = std::move(again);
  EXPECT_EQ(v->vt, VT_ARRAY | VT_I4);
}

}  // namespace
