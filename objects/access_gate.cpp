/*
 * Decides whether a request may reach the provider and writes its audit line. enter() stores the
 * caller and the origin, then either refuses with an exception or, for an audited call, points
 * this thread's `current` at the gate's own summary. The describeArgument overloads turn what is
 * passed to the provider into short text for that summary, and done() writes the line with the
 * result. Both must therefore run on the same thread, and the origin must outlive the gate's last
 * write.
 */
#include "access_gate.h"

#include <cstdio>

#include <win/holders.h>
#include <win/trace.h>

#include "bridge/string_convert.h"

namespace {

thread_local ArgumentSummary* current = nullptr;  // of the audited call on this thread

Role needed(OperationClass what) {
  return what == OperationClass::read ? Role::observe : Role::operate;
}

constexpr std::size_t kTextBound = 64;  // of one string argument
constexpr ULONG kElementsShown = 4;     // of an array

std::string quoted(std::string text) {
  if (text.size() > kTextBound) {
    // Steps back over UTF-8 continuation bytes so that no character is split: with a two-byte
    // character at bytes 63 and 64, the cut moves from 64 to 63 and the whole character goes.
    std::size_t cut = kTextBound;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return "\"" + text + "\"";
}

// A scalar as text, in its own type's terms; a type without a text form by its name.
std::string scalarText(const VARIANT& v) {
  char number[64];
  switch (v.vt) {
    case VT_EMPTY:
      return "empty";
    case VT_NULL:
      return "null";
    case VT_BSTR:
      return quoted(wideToAnsi(v.bstrVal));
    case VT_BOOL:
      return v.boolVal ? "true" : "false";
    case VT_I2:
      std::snprintf(number, sizeof number, "%d", v.iVal);
      return number;
    case VT_I4:
    case VT_ERROR:
      std::snprintf(number, sizeof number, "%d", static_cast<int>(v.lVal));
      return number;
    case VT_R4:
      std::snprintf(number, sizeof number, "%g", v.fltVal);
      return number;
    case VT_R8:
    // A DATE is stored as a double, so it prints as its day number, and %g keeps six significant
    // digits: 1234567 becomes 1.23457e+06.
    case VT_DATE:
      std::snprintf(number, sizeof number, "%g", v.dblVal);
      return number;
    default:
      return platform::vartypeName(v.vt);
  }
}

std::string arrayText(const VARIANT& v) {
  SAFEARRAY* array = v.parray;
  std::string text = platform::vartypeName(v.vt);
  // A null array or one of several dimensions is shown by its type alone.
  if (!array || SafeArrayGetDim(array) != 1) return text;
  // These starting bounds give a count of 0 if neither can be read. Bounds 1 to 6 give "[6]", then
  // the elements at 1 to 4 and ",...".
  LONG low = 0, high = -1;
  SafeArrayGetLBound(array, 1, &low);
  SafeArrayGetUBound(array, 1, &high);
  const LONG count = high - low + 1;
  text += "[" + std::to_string(count) + "]";
  const VARTYPE element = v.vt & ~VT_ARRAY;
  for (LONG i = 0; i < count && i < static_cast<LONG>(kElementsShown); ++i) {
    VARIANT item;
    VariantInit(&item);
    LONG index = low + i;
    if (element == VT_VARIANT) {
      if (FAILED(SafeArrayGetElement(array, &index, &item))) break;
    } else {
      // The array hands out the bare element, so the type is set by hand: scalarText and
      // VariantClear both go by it. bVal only supplies the address that the union's scalars share.
      item.vt = element;
      if (FAILED(SafeArrayGetElement(array, &index, &item.bVal))) break;
    }
    text += i == 0 ? ": " : ",";
    text += element == VT_VARIANT ? platform::vartypeName(item.vt) + ":" + scalarText(item)
                                  : scalarText(item);
    // SafeArrayGetElement copies strings and adds references to interfaces, so each item has to be
    // released.
    VariantClear(&item);
  }
  if (count > static_cast<LONG>(kElementsShown)) text += ",...";
  return text;
}

}  // namespace

ArgumentSummary* auditedArguments() { return current; }

void describeArgument(ArgumentSummary& out, BSTR text) { out.add(quoted(wideToAnsi(text))); }
void describeArgument(ArgumentSummary& out, const VARIANT& value) {
  out.add((value.vt & VT_ARRAY) ? arrayText(value)
                                : platform::vartypeName(value.vt) + ":" + scalarText(value));
}
void describeArgument(ArgumentSummary& out, LONG value) { out.add(std::to_string(value)); }
void describeArgument(ArgumentSummary& out, FLOAT value) {
  char number[32];
  std::snprintf(number, sizeof number, "%g", value);
  out.add(number);
}

// "robot/R1", "variable" and "position" give "robot/R1/variable/position"; an empty parent adds no
// leading slash.
std::string childPath(const std::string& parent, const char* kind, const CORBA::WChar* name) {
  BstrVar text(toBstr(name));
  std::string path = parent.empty() ? std::string() : parent + "/";
  return path + kind + "/" + (text.in() ? wideToAnsi(text.in()) : std::string());
}

void AccessGate::enter(std::string_view interface, const OperationClass* what,
                       const char* operation, const ObjectOrigin& origin) {
  if (!what) return;  // the ORB's own operations (_is_a, _non_existent) reach no provider
  operation_ = operation;
  origin_ = &origin;
  caller_ = acl::currentCaller();
  const Role role = acl::currentRules()->roleOf(caller_);
  // Both must hold: a sufficient role does not open another identity's object, nor does ownership
  // make up for a role too low.
  const bool admitted = role >= needed(*what) && acl::mayUseOwnedBy(origin.owner.get());
  if (!admitted) {
    TRACE_INFO("%s refused to %s (%s) on %.*s", operation, caller_.identity().c_str(),
               roleName(role), static_cast<int>(interface.size()), interface.data());
    // Written here because audited_ is still false, so done() would write nothing for a refusal.
    write("NO_PERMISSION");
    throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  }
  if (*what != OperationClass::read || acl::auditReads()) {
    audited_ = true;
    current = &arguments_;
  }
}

void AccessGate::done(std::string_view result) {
  if (!audited_) return;
  // Cleared before the write, so that a second done() or the destructor finds nothing open.
  audited_ = false;
  current = nullptr;
  write(result);
}

AccessGate::~AccessGate() {
  // A call left without done() gets no line, but the thread's pointer must not outlive arguments_,
  // or the next call on this thread would describe into a dead object.
  if (audited_) current = nullptr;
}

void AccessGate::write(std::string_view result) {
  std::shared_ptr<AuditLog> log = acl::auditLog();
  if (!log) return;
  log->write({caller_, acl::controllerName(), origin_->path, operation_,
              arguments_.text(), result});
}
