// The trace channel and the readable names of status codes and variant types.
#include <win/trace.h>

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// A whole number; above the last level means every level. Anything else is off, said once.
int readLevel() {
  const char* text = std::getenv("PELORUS_TRACE");
  // An unset or empty variable turns tracing off without a message.
  if (!text || !*text) return kTraceOff;
  char* end = nullptr;
  // strtol sets errno only on failure, so a value left by an earlier call would otherwise look
  // like a range error.
  errno = 0;
  long level = std::strtol(text, &end, 10);
  // The whole text has to be a number: "2x" leaves end at the x and is refused.
  if (*end != '\0' || level < 0 || errno == ERANGE) {
    std::fprintf(stderr, "%s: PELORUS_TRACE=%s is not a trace level (0 to %d); tracing is off\n",
                 program_invocation_short_name, text, kTraceDetail);
    return kTraceOff;
  }
  return level > kTraceDetail ? kTraceDetail : static_cast<int>(level);
}

// Indexed by level in traceWrite, so the entries must keep the order of the levels and reach
// kTraceDetail.
constexpr const char* kLevelNames[] = {"off", "error", "warning", "info", "detail"};

struct NamedCode {
  HRESULT hr;
  const char* name;
};

// Stringizing takes the argument as spelled, before macro expansion, so the name stays readable
// even when the code is itself a macro. The brace pair fits both NamedCode and NamedType.
#define NAMED(code) {code, #code}
// Where two names share a value the first one listed answers.
constexpr NamedCode kCodes[] = {
    NAMED(S_OK), NAMED(S_FALSE), NAMED(E_NOTIMPL), NAMED(E_NOINTERFACE), NAMED(E_POINTER),
    NAMED(E_ABORT), NAMED(E_FAIL), NAMED(E_UNEXPECTED), NAMED(E_ACCESSDENIED),
    NAMED(E_HANDLE), NAMED(E_OUTOFMEMORY), NAMED(E_INVALIDARG),
    NAMED(DISP_E_UNKNOWNINTERFACE), NAMED(DISP_E_MEMBERNOTFOUND), NAMED(DISP_E_PARAMNOTFOUND),
    NAMED(DISP_E_TYPEMISMATCH), NAMED(DISP_E_UNKNOWNNAME), NAMED(DISP_E_BADVARTYPE),
    NAMED(DISP_E_EXCEPTION), NAMED(DISP_E_OVERFLOW), NAMED(DISP_E_BADINDEX),
    NAMED(DISP_E_ARRAYISLOCKED), NAMED(DISP_E_BADPARAMCOUNT), NAMED(TYPE_E_ELEMENTNOTFOUND),
    NAMED(TYPE_E_LIBNOTREGISTERED), NAMED(TYPE_E_CANTLOADLIBRARY), NAMED(RPC_E_CHANGED_MODE),
    NAMED(CLASS_E_NOAGGREGATION), NAMED(CLASS_E_CLASSNOTAVAILABLE), NAMED(REGDB_E_CLASSNOTREG),
    NAMED(REGDB_E_READREGDB), NAMED(REGDB_E_WRITEREGDB), NAMED(CO_E_NOTINITIALIZED),
    NAMED(CO_E_CLASSSTRING), NAMED(CO_E_DLLNOTFOUND), NAMED(CO_E_ERRORINDLL),
    NAMED(CO_E_OBJNOTREG), NAMED(CONNECT_E_NOCONNECTION), NAMED(CONNECT_E_ADVISELIMIT),
    NAMED(CONNECT_E_CANNOTCONNECT),
};

struct NamedType {
  VARTYPE vt;
  const char* name;
};

constexpr NamedType kTypes[] = {
    NAMED(VT_EMPTY), NAMED(VT_NULL), NAMED(VT_I2), NAMED(VT_I4), NAMED(VT_R4), NAMED(VT_R8),
    NAMED(VT_CY), NAMED(VT_DATE), NAMED(VT_BSTR), NAMED(VT_DISPATCH), NAMED(VT_ERROR),
    NAMED(VT_BOOL), NAMED(VT_VARIANT), NAMED(VT_UNKNOWN), NAMED(VT_DECIMAL), NAMED(VT_I1),
    NAMED(VT_UI1), NAMED(VT_UI2), NAMED(VT_UI4), NAMED(VT_I8), NAMED(VT_UI8), NAMED(VT_INT),
    NAMED(VT_UINT), NAMED(VT_VOID), NAMED(VT_HRESULT), NAMED(VT_PTR), NAMED(VT_SAFEARRAY),
    NAMED(VT_CARRAY), NAMED(VT_USERDEFINED), NAMED(VT_LPSTR), NAMED(VT_LPWSTR), NAMED(VT_RECORD),
    NAMED(VT_INT_PTR), NAMED(VT_UINT_PTR),
};
// Bits that combine with a base type and with one another; vartypeName prints them in this order.
constexpr NamedType kTypeFlags[] = {NAMED(VT_VECTOR), NAMED(VT_ARRAY), NAMED(VT_BYREF),
                                    NAMED(VT_RESERVED)};
#undef NAMED

}  // namespace

// The environment is read on the first call only, so later changes to the variable have no effect
// and a bad value is reported once.
int traceLevel() {
  static const int level = readLevel();
  return level;
}

// Builds the line in a fixed buffer, cutting what does not fit. The level only picks the label
// here; it is not compared with traceLevel(), so filtering is up to the caller.
void traceWrite(int level, const char* format, ...) {
  char line[1024];
  const char* levelName = level > kTraceOff && level <= kTraceDetail ? kLevelNames[level] : "trace";
  int head = std::snprintf(line, sizeof line, "%s[%d] %s: ", program_invocation_short_name,
                           static_cast<int>(getpid()), levelName);
  if (head < 0) return;
  // snprintf returns the length it wanted, not what it stored, so a long prefix is clamped to keep
  // the next write inside the buffer.
  std::size_t used = static_cast<std::size_t>(head) < sizeof line ? static_cast<std::size_t>(head)
                                                                  : sizeof line - 1;
  va_list args;
  va_start(args, format);
  int body = std::vsnprintf(line + used, sizeof line - used, format, args);
  va_end(args);
  if (body > 0) used += static_cast<std::size_t>(body);
  // A prefix of 20 and a body of 2000 give 2020, cut to 1022; the newline goes to index 1022 and
  // 1023 bytes are written.
  if (used > sizeof line - 2) used = sizeof line - 2;  // cut, leaving room for the line end
  line[used++] = '\n';
  // Continues after a partial write and retries an interrupted one; on other failures the rest of
  // the line is dropped.
  for (std::size_t done = 0; done < used;) {
    ssize_t n = ::write(STDERR_FILENO, line + done, used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// E_FAIL gives "E_FAIL (0x80004005)"; a code not in the table gives the hex alone.
std::string hresultName(HRESULT hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
  for (const NamedCode& code : kCodes)
    if (code.hr == hr) return std::string(code.name) + " (" + hex + ")";
  return hex;
}

std::string vartypeName(VARTYPE vt) {
  // Tested first because its value has all bits set and would otherwise print as every flag plus a
  // number.
  if (vt == VT_ILLEGAL) return "VT_ILLEGAL";
  std::string name;
  for (const NamedType& flag : kTypeFlags)
    if (vt & flag.vt) name += std::string(flag.name) + "|";
  // Drops the flag bits so the base can match exactly: VT_ARRAY with VT_I4 gives "VT_ARRAY|VT_I4".
  const VARTYPE base = vt & VT_TYPEMASK;
  for (const NamedType& type : kTypes)
    if (type.vt == base) return name + type.name;
  char number[8];
  std::snprintf(number, sizeof number, "0x%04X", static_cast<unsigned>(base));
  return name + number;
}

}  // namespace platform
