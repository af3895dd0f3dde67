// The provider interfaces must keep their function-table order: the gateway calls
// method N as entry N of the table. A pointer to a virtual member holds, in this ABI,
// 1 + the entry's byte offset in the table.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>
#include <kel/kel_provider.h>

namespace {

// A template because each method's pointer has a type of its own. Entry 6, for example, is held as
// 1 + 6 * 8 = 49 on a 64-bit build, and (49 - 1) / 8 gives 6 again.
template <class Method>
long slot(Method method) {
  // Mirrors the two words of a pointer to member: the function or table offset, then the
  // adjustment to the object pointer, which is not needed here.
  struct {
    std::uintptr_t pointer;
    std::ptrdiff_t adjust;
  } rep;
  // Stops the build where pointers to members have another size, since the copy below would then
  // read the wrong bytes.
  static_assert(sizeof(Method) == sizeof rep);
  std::memcpy(&rep, &method, sizeof rep);
  // A non-virtual function is held as its plain address, whose low bit is clear. The -1 equals no
  // expected entry, so a method that stopped being virtual fails its row.
  if (!(rep.pointer & 1)) return -1;  // not virtual
  return static_cast<long>((rep.pointer - 1) / sizeof(void*));
}

struct Row {
  const char* method;
  long slot;
  long expected;
};
// Builds the label for a failure from the same names that form the member pointer, so the two
// cannot drift apart. The method must not be overloaded, or the template could not deduce its
// type.
#define ROW(Interface, Method, n) Row{#Interface "::" #Method, slot(&Interface::Method), n}

TEST(ProviderInterfaces, MethodsSitAtTheirNumbers) {
  // Entries 0 to 2 belong to IUnknown and 3 to 6 to IDispatch, so a dispatch interface's own
  // methods begin at 7, while those of IClassFactory, built straight on IUnknown, begin at 3. Not
  // every method has a row, but one added or removed ahead of a listed method shifts that method's
  // number and fails its row.
  const Row rows[] = {
      ROW(IUnknown, QueryInterface, 0), ROW(IUnknown, Release, 2),
      ROW(IDispatch, GetTypeInfoCount, 3), ROW(IDispatch, Invoke, 6),

      ROW(IKelController, get_Name, 7), ROW(IKelController, get_Type, 8),
      ROW(IKelController, GetExtensionNames, 9), ROW(IKelController, GetFileNames, 10),
      ROW(IKelController, get_Help, 11), ROW(IKelController, GetRobotNames, 12),
      ROW(IKelController, GetTaskNames, 13), ROW(IKelController, GetVariableNames, 14),
      ROW(IKelController, GetCommandNames, 15), ROW(IKelController, get_Id, 16),
      ROW(IKelController, put_Id, 17), ROW(IKelController, Connect, 18),
      ROW(IKelController, Disconnect, 19), ROW(IKelController, GetExtension, 20),
      ROW(IKelController, GetFile, 21), ROW(IKelController, GetRobot, 22),
      ROW(IKelController, GetTask, 23), ROW(IKelController, GetVariable, 24),
      ROW(IKelController, GetCommand, 25), ROW(IKelController, Execute, 26),

      ROW(IKelExtension, get_Name, 7), ROW(IKelExtension, get_Help, 9),
      ROW(IKelExtension, GetVariableNames, 10), ROW(IKelExtension, put_Id, 12),
      ROW(IKelExtension, GetVariable, 13), ROW(IKelExtension, Execute, 14),

      ROW(IKelFile, get_DateCreated, 9), ROW(IKelFile, GetFileNames, 12),
      ROW(IKelFile, get_Help, 13), ROW(IKelFile, get_Size, 15), ROW(IKelFile, put_Value, 18),
      ROW(IKelFile, GetVariableNames, 19), ROW(IKelFile, put_Id, 21), ROW(IKelFile, GetFile, 22),
      ROW(IKelFile, Copy, 23), ROW(IKelFile, Delete, 24), ROW(IKelFile, GetVariable, 25),
      ROW(IKelFile, Execute, 26), ROW(IKelFile, Move, 27), ROW(IKelFile, Run, 28),

      ROW(IKelRobot, get_Help, 9), ROW(IKelRobot, Execute, 14), ROW(IKelRobot, Accelerate, 15),
      ROW(IKelRobot, Drive, 18), ROW(IKelRobot, GoHome, 19), ROW(IKelRobot, Move, 22),
      ROW(IKelRobot, Rotate, 23), ROW(IKelRobot, Speed, 24), ROW(IKelRobot, Unhold, 26),

      ROW(IKelTask, get_FileName, 9), ROW(IKelTask, get_Help, 10),
      ROW(IKelTask, GetVariable, 14), ROW(IKelTask, Delete, 15), ROW(IKelTask, Execute, 16),
      ROW(IKelTask, Start, 17), ROW(IKelTask, Stop, 18),

      ROW(IKelVariable, get_DateTime, 9), ROW(IKelVariable, get_Help, 10),
      ROW(IKelVariable, get_Value, 11), ROW(IKelVariable, put_Id, 14),
      ROW(IKelVariable, get_Microsecond, 15),

      ROW(IKelCommand, get_Parameters, 10), ROW(IKelCommand, get_State, 12),
      ROW(IKelCommand, put_Timeout, 14), ROW(IKelCommand, put_Id, 16),
      ROW(IKelCommand, Cancel, 17), ROW(IKelCommand, Execute, 18),

      ROW(IKelMessage, get_DateTime, 7), ROW(IKelMessage, get_Number, 10),
      ROW(IKelMessage, get_Value, 12), ROW(IKelMessage, Clear, 13), ROW(IKelMessage, Reply, 14),

      ROW(IKelEvents, OnMessage, 7),

      ROW(IConnectionPointContainer, FindConnectionPoint, 4),
      ROW(IConnectionPoint, Advise, 5), ROW(IConnectionPoint, Unadvise, 6),
      ROW(IClassFactory, CreateInstance, 3), ROW(IClassFactory, LockServer, 4),
      ROW(ITypeInfo, Invoke, 11), ROW(ITypeInfo, ReleaseVarDesc, 21),
      ROW(ITypeLib, ReleaseTLibAttr, 12),
  };
  // EXPECT and not ASSERT, so that one run reports every method that has moved.
  for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.method;
}

TEST(ProviderInterfaces, EachHasItsOwnId) {
  const IID ids[] = {uuidof<IKelController>(), uuidof<IKelExtension>(), uuidof<IKelFile>(),
                     uuidof<IKelRobot>(),      uuidof<IKelTask>(),      uuidof<IKelVariable>(),
                     uuidof<IKelCommand>(),    uuidof<IKelMessage>(),   uuidof<IKelEvents>(),
                     IID_IDispatch,            IID_IUnknown};
  // Starting j after i compares each pair once and never an id with itself: 11 ids make 55
  // comparisons. Two interfaces with one id could not be told apart by QueryInterface.
  for (std::size_t i = 0; i < std::size(ids); ++i)
    for (std::size_t j = i + 1; j < std::size(ids); ++j) EXPECT_NE(ids[i], ids[j]) << i << "," << j;
  // Compares addresses and not values: uuidof must return a reference to the IID constant itself,
  // and must do so at compile time.
  static_assert(&uuidof<IKelRobot>() == &IID_IKelRobot);
}

}  // namespace
