// Dispatch through a type description: binding a DISPPARAMS to a method's parameters,
// coercing each argument, and calling the method through the function table.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <win/holders.h>
#include <win/typelib.h>

namespace {

// One parameter's argument as the call passes it: a coerced value of its own, or the
// caller's reference.
struct Bound {
  // Must stay in place and alive until the call has returned, since pass may point at it.
  VariantVar value;
  // Points either at value above or at a VARIANT in the caller's rgvarg, which is not owned here.
  // It stays null until prepare sets it.
  VARIANT* pass = nullptr;
  VARTYPE type = VT_EMPTY;
};

bool markedMissing(const VARIANT* arg) {
  return arg && arg->vt == VT_ERROR && arg->scode == DISP_E_PARAMNOTFOUND;
}

// Which argument goes to which parameter: positional ones from the end of rgvarg, named
// ones by their parameter's position. where[p] is the argument's index in rgvarg.
HRESULT bindArguments(const FUNCDESC& f, const DISPPARAMS& params, std::vector<const VARIANT*>& given,
                      std::vector<UINT>& where, UINT* argErr) {
  const UINT count = static_cast<UINT>(f.cParams);
  // Unsigned, so it relies on invokeDescribed having refused cNamedArgs greater than cArgs.
  const UINT positional = params.cArgs - params.cNamedArgs;
  if (positional > count) return DISP_E_BADPARAMCOUNT;
  // A null entry marks a parameter for which no argument came; prepare decides whether that is
  // allowed.
  given.assign(count, nullptr);
  where.assign(count, 0);
  // Named arguments fill the front of rgvarg and positional ones follow in reverse. With three
  // arguments, one of them named, parameter 0 takes rgvarg[2] and parameter 1 takes rgvarg[1].
  for (UINT i = 0; i < positional; ++i) {
    where[i] = params.cArgs - 1 - i;
    given[i] = &params.rgvarg[where[i]];
  }
  for (UINT k = 0; k < params.cNamedArgs; ++k) {
    DISPID id = params.rgdispidNamedArgs[k];
    // An id is refused when it is negative, beyond the last parameter, or names one already filled
    // by a positional or an earlier named argument.
    if (id < 0 || static_cast<UINT>(id) >= count || given[static_cast<UINT>(id)]) {
      if (argErr) *argErr = k;
      return DISP_E_PARAMNOTFOUND;
    }
    given[static_cast<UINT>(id)] = &params.rgvarg[k];
    where[static_cast<UINT>(id)] = k;
  }
  return S_OK;
}

// The argument for one parameter: its default when missing, a reference passed as it is
// for a pointer parameter, otherwise the argument converted to the parameter's type.
HRESULT prepare(const ELEMDESC& e, const VARIANT* arg, bool named, Bound& out) {
  const PARAMDESC& p = e.paramdesc;
  if (!arg || markedMissing(arg)) {
    if ((p.wParamFlags & PARAMFLAG_FHASDEFAULT) && p.pparamdescex) {
      // The default is passed under its own vt without coercion, so the type description must
      // store it in the form the method takes.
      out.type = p.pparamdescex->varDefaultValue.vt;
      out.pass = out.value.get();
      return VariantCopy(out.value.get(), &p.pparamdescex->varDefaultValue);
    }
    // An argument explicitly marked missing, or a gap in a call that uses names, is reported as
    // not optional. A gap in a purely positional call means too few arguments were given.
    return arg || named ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
  }
  if (e.tdesc.vt == VT_PTR) {
    VARTYPE pointee = e.tdesc.lptdesc ? e.tdesc.lptdesc->vt : VARTYPE{VT_EMPTY};
    out.type = static_cast<VARTYPE>(VT_BYREF | pointee);
    // The callee then works on the caller's VARIANT directly and not on a copy. An argument that
    // is already a VARIANT reference skips this and is passed on below.
    if (pointee == VT_VARIANT && arg->vt != (VT_BYREF | VT_VARIANT)) {
      out.value->vt = VT_BYREF | VT_VARIANT;  // a VARIANT* parameter gets the argument itself
      out.value->pvarVal = const_cast<VARIANT*>(arg);
      out.pass = out.value.get();
      return S_OK;
    }
    // References must match exactly: the callee accesses the memory as the pointee type, so there
    // is nothing to convert.
    if (arg->vt != (VT_BYREF | pointee) || !arg->byref) return DISP_E_TYPEMISMATCH;
    out.pass = const_cast<VARIANT*>(arg);
    return S_OK;
  }
  out.type = e.tdesc.vt;
  out.pass = out.value.get();
  return VariantChangeType(out.value.get(), arg, 0, e.tdesc.vt);
}

enum class Slot { whole, real, none };

Slot slotOf(VARTYPE vt) {
  // Tested first because a reference is a pointer whatever it refers to: a reference to a double
  // travels in a whole-number register.
  if (vt & VT_BYREF) return Slot::whole;
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_BOOL: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_ERROR: case VT_HRESULT: case VT_I8: case VT_UI8: case VT_CY:
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH:
      return Slot::whole;
    case VT_R4: case VT_R8: case VT_DATE:
      return Slot::real;
    default:
      return Slot::none;
  }
}

// A whole-number argument widened to its register as the callee reads it.
std::uint64_t wholeBits(VARTYPE vt, const VARIANT& v) {
  if (vt & VT_BYREF) return reinterpret_cast<std::uintptr_t>(v.byref);
  switch (vt) {
    // Signed types go through int64_t to extend the sign: a VT_I2 of -1 fills all 64 bits, while a
    // VT_UI2 of 65535 stays 0xFFFF.
    case VT_I1: return static_cast<std::uint64_t>(static_cast<std::int64_t>(v.cVal));
    case VT_UI1: return v.bVal;
    case VT_I2: case VT_BOOL: return static_cast<std::uint64_t>(static_cast<std::int64_t>(v.iVal));
    case VT_UI2: return v.uiVal;
    case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v.lVal));
    case VT_UI4: case VT_UINT: return v.ulVal;
    case VT_BSTR: return reinterpret_cast<std::uintptr_t>(v.bstrVal);
    case VT_UNKNOWN: case VT_DISPATCH: return reinterpret_cast<std::uintptr_t>(v.punkVal);
    default: return v.ullVal;  // VT_I8, VT_UI8, VT_CY
  }
}

// A real argument in its register: a float in the low half, as the callee reads it.
double realBits(VARTYPE vt, const VARIANT& v) {
  // The bits are copied, not converted: 1.0f has to arrive as 3F800000 in the low half, whereas a
  // conversion to double would put 3FF00000 in the high half.
  if (vt != VT_R4) return v.dblVal;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v.fltVal, sizeof v.fltVal);
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

void putReturn(VARTYPE vt, std::uint64_t whole, double real, VARIANT& out) {
  // Overwrites without clearing, so out must not own anything on entry.
  VariantInit(&out);
  if (vt == VT_VOID || vt == VT_EMPTY) return;
  // A returned HRESULT is kept as VT_ERROR; invokeDescribed reads it back through scode.
  out.vt = vt == VT_HRESULT ? VARTYPE{VT_ERROR} : vt;
  if (slotOf(vt) == Slot::real) {
    if (vt == VT_R4) out.fltVal = static_cast<float>(real);
    else out.dblVal = real;
    return;
  }
  switch (vt) {
    // Narrow results are cut to their width, because the rest of the return register need not hold
    // meaningful bits.
    case VT_I1: case VT_UI1: out.bVal = static_cast<BYTE>(whole); break;
    case VT_I2: case VT_UI2: case VT_BOOL: out.uiVal = static_cast<USHORT>(whole); break;
    case VT_I8: case VT_UI8: case VT_CY: out.ullVal = whole; break;
    default: out.ulVal = static_cast<ULONG>(whole); break;
  }
}

// On x86-64 six whole-number registers carry arguments and the object pointer takes the first.
// Arguments are not passed on the stack, so a sixth whole-number argument is refused.
constexpr UINT kWholeSlots = 5;  // the registers after the object's own
constexpr UINT kRealSlots = 8;

using WholeCall = std::uint64_t (*)(void*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                    std::uint64_t, double, double, double, double, double, double, double,
                                    double);
using RealCall = double (*)(void*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t, double, double, double, double, double, double, double, double);

// The callee takes its whole-number and real arguments from their registers in order, so
// a call that fills every register reaches any function whose arguments fit in them.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void callSlot(void* instance, void* entry, bool realReturn, const std::uint64_t (&w)[kWholeSlots],
              const double (&r)[kRealSlots], std::uint64_t& whole, double& real) {
  if (realReturn) {
    RealCall fn;
    // Copying the bytes turns the table's data pointer into a function pointer without a cast
    // between the two kinds.
    std::memcpy(&fn, &entry, sizeof fn);
    real = fn(instance, w[0], w[1], w[2], w[3], w[4], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  } else {
    WholeCall fn;
    std::memcpy(&fn, &entry, sizeof fn);
    whole = fn(instance, w[0], w[1], w[2], w[3], w[4], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  }
}

}  // namespace

extern "C" HRESULT DispCallFunc(void* instance, ULONG_PTR vftOffset, CALLCONV cc, VARTYPE vtReturn, UINT count,
                                VARTYPE* types, VARIANTARG** args, VARIANT* result) {
#if defined(__x86_64__) || defined(__aarch64__)
  // The offset is in bytes and must fall on a table entry, as it is divided by the pointer size
  // below.
  if (!instance || !result || (count && (!types || !args)) || vftOffset % sizeof(void*) != 0)
    return E_INVALIDARG;
  if (cc != CC_STDCALL && cc != CC_CDECL) return E_INVALIDARG;
  if (vtReturn != VT_VOID && vtReturn != VT_EMPTY && slotOf(vtReturn) == Slot::none) return DISP_E_BADVARTYPE;
  std::uint64_t w[kWholeSlots] = {};
  double r[kRealSlots] = {};
  UINT wholes = 0, reals = 0;
  for (UINT i = 0; i < count; ++i) {
    if (!args[i]) return E_INVALIDARG;
    Slot slot = slotOf(types[i]);
    if (slot == Slot::none) return DISP_E_BADVARTYPE;
    // Checked before storing, against the register kind this argument needs; the two kinds fill up
    // independently.
    if (slot == Slot::whole ? wholes == kWholeSlots : reals == kRealSlots) return DISP_E_BADPARAMCOUNT;
    // Each kind keeps its own order: parameters (int, double, int) land in w[0], r[0] and w[1].
    if (slot == Slot::whole) w[wholes++] = wholeBits(types[i], *args[i]);
    else r[reals++] = realBits(types[i], *args[i]);
  }
  // The object's first word points to its function table. With 8-byte pointers, offset 24 selects
  // entry 3, the first one after IUnknown's methods.
  void* const* table = *static_cast<void* const* const*>(instance);
  std::uint64_t whole = 0;
  double real = 0;
  callSlot(instance, table[vftOffset / sizeof(void*)], slotOf(vtReturn) == Slot::real, w, r, whole, real);
  putReturn(vtReturn, whole, real, *result);
  // Success here means only that the call was made; a failure HRESULT from the method itself is in
  // result.
  return S_OK;
#else
  return E_NOTIMPL;
#endif
}

namespace platform {

HRESULT invokeDescribed(void* instance, const FUNCDESC& f, WORD flags, DISPPARAMS* params, VARIANT* result,
                        UINT* argErr) {
  // Only plain methods are dispatched; property accessors are reported as not found.
  if (f.invkind != INVOKE_FUNC || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (!instance || !params || (params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs && !params->rgdispidNamedArgs) || f.cParams < 0 ||
      (f.cParams && !f.lprgelemdescParam))
    return E_INVALIDARG;
  try {
    std::vector<const VARIANT*> given;
    std::vector<UINT> where;
    if (HRESULT hr = bindArguments(f, *params, given, where, argErr); FAILED(hr)) return hr;
    // Sized once and never grown, because prepare stores pointers into these elements that a
    // reallocation would leave dangling.
    std::vector<Bound> bound(given.size());
    std::vector<VARTYPE> types(given.size());
    std::vector<VARIANTARG*> pass(given.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
      HRESULT hr = prepare(f.lprgelemdescParam[i], given[i], params->cNamedArgs > 0, bound[i]);
      if (FAILED(hr)) {
        // The position reported is the index in rgvarg, not the parameter number, and is set only
        // when there is an argument to blame.
        if (argErr && given[i] && hr != DISP_E_BADPARAMCOUNT) *argErr = where[i];
        return hr;
      }
      types[i] = bound[i].type;
      pass[i] = bound[i].pass;
    }
    VariantVar returned;
    HRESULT hr = DispCallFunc(instance, static_cast<ULONG_PTR>(f.oVft), f.callconv, f.elemdescFunc.tdesc.vt,
                              static_cast<UINT>(given.size()), types.data(), pass.data(), returned.get());
    if (FAILED(hr)) return hr;
    // The method's own HRESULT becomes the outcome, and the caller's result is left untouched.
    if (f.elemdescFunc.tdesc.vt == VT_HRESULT) return returned->scode;
    // The old content is cleared first, so result must be an initialised VARIANT. If clearing
    // fails, that error is returned although the method has already run.
    if (result && SUCCEEDED(hr = VariantClear(result))) *result = returned.detach();
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace platform

extern "C" HRESULT DispGetIDsOfNames(ITypeInfo* info, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!info) return E_INVALIDARG;
  return info->GetIDsOfNames(names, count, ids);
}

extern "C" HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  // Only info is checked here, since the call goes through it; the remaining arguments are passed
  // on for Invoke to judge.
  if (!info) return E_INVALIDARG;
  return info->Invoke(instance, id, flags, params, result, excep, argErr);
}
