// The provider interfaces: what a KEL provider implements and the gateway calls. Each
// is IDispatch-derived; its own methods follow IDispatch's in function-table order, so
// the first listed is method 7. The provider's controller class id is the provider's own.
//
// Conventions: BSTR and VARIANT in-arguments belong to the caller; BSTR and VARIANT
// out-arguments are made by the provider and freed by the caller; an interface
// out-argument carries one reference for the caller.
#pragma once

#include <win/com.h>

// Declared ahead because GetVariable of the interfaces below names it before its definition.
struct IKelVariable;

// The declaration order is the binary contract: get_Name is method 7 and Execute method 14.
// Inserting, removing or reordering a method shifts the later ones, and a provider built against
// the old order would then be called at the wrong function.
struct IKelExtension : IDispatch {
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(get_Type)(LONG* type) = 0;
  STDMETHOD(get_Help)(BSTR* help) = 0;
  // The names come back in a VARIANT that the caller must clear.
  STDMETHOD(GetVariableNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(get_Id)(VARIANT* id) = 0;
  // The VARIANT is passed by value, but that copies only the structure: a string or array inside
  // is still the caller's. A provider that keeps the id must make its own copy, for example with
  // VariantCopy.
  STDMETHOD(put_Id)(VARIANT id) = 0;
  STDMETHOD(GetVariable)(BSTR name, BSTR option, IKelVariable** variable) = 0;
  STDMETHOD(Execute)(BSTR command, VARIANT param, VARIANT* result) = 0;
};

// Methods 7 to 28. GetFile returns this same interface, so files can be nested and a caller can
// walk down level by level, releasing each one it was given.
struct IKelFile : IDispatch {
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(get_Type)(LONG* type) = 0;
  STDMETHOD(get_DateCreated)(VARIANT* date) = 0;
  STDMETHOD(get_DateLastAccessed)(VARIANT* date) = 0;
  STDMETHOD(get_DateLastModified)(VARIANT* date) = 0;
  STDMETHOD(GetFileNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(get_Help)(BSTR* help) = 0;
  STDMETHOD(get_Path)(BSTR* path) = 0;
  // A signed 32-bit LONG, so 2147483647 is the largest size that can be reported.
  STDMETHOD(get_Size)(LONG* size) = 0;
  STDMETHOD(get_FileType)(BSTR* fileType) = 0;
  STDMETHOD(get_Value)(VARIANT* value) = 0;
  STDMETHOD(put_Value)(VARIANT value) = 0;
  STDMETHOD(GetVariableNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(get_Id)(VARIANT* id) = 0;
  STDMETHOD(put_Id)(VARIANT id) = 0;
  STDMETHOD(GetFile)(BSTR name, BSTR option, IKelFile** file) = 0;
  STDMETHOD(Copy)(BSTR name, BSTR option) = 0;
  STDMETHOD(Delete)(BSTR option) = 0;
  STDMETHOD(GetVariable)(BSTR name, BSTR option, IKelVariable** variable) = 0;
  STDMETHOD(Execute)(BSTR command, VARIANT param, VARIANT* result) = 0;
  STDMETHOD(Move)(BSTR name, BSTR option) = 0;
  // Unlike Execute, the result is plain text: the caller frees it with SysFreeString, not
  // VariantClear.
  STDMETHOD(Run)(BSTR option, BSTR* output) = 0;
};

// Methods 7 to 14 match IKelExtension in order and signature; the robot's own start with
// Accelerate at 15 and end with Unhold at 26. The two remain separate interfaces with separate
// ids, so a pointer to one is obtained by QueryInterface, not by a cast from the other.
struct IKelRobot : IDispatch {
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(get_Type)(LONG* type) = 0;
  STDMETHOD(get_Help)(BSTR* help) = 0;
  STDMETHOD(GetVariableNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(get_Id)(VARIANT* id) = 0;
  STDMETHOD(put_Id)(VARIANT id) = 0;
  STDMETHOD(GetVariable)(BSTR name, BSTR option, IKelVariable** variable) = 0;
  STDMETHOD(Execute)(BSTR command, VARIANT param, VARIANT* result) = 0;
  // Both values are FLOAT, so swapping them compiles without a warning.
  STDMETHOD(Accelerate)(LONG number, FLOAT value1, FLOAT value2) = 0;
  STDMETHOD(Change)(BSTR option) = 0;
  STDMETHOD(Chuck)(BSTR option) = 0;
  STDMETHOD(Drive)(LONG number, FLOAT value, BSTR option) = 0;
  STDMETHOD(GoHome)() = 0;
  STDMETHOD(Halt)(BSTR option) = 0;
  STDMETHOD(Hold)(BSTR option) = 0;
  // Shares only its name with IKelFile's Move, which takes two strings. A client's "move" call
  // lists its arguments in this same order: number, data, option.
  STDMETHOD(Move)(LONG number, VARIANT data, BSTR option) = 0;
  // data1 and data2 have the same type and stand on either side of the FLOAT; only their position
  // tells them apart.
  STDMETHOD(Rotate)(VARIANT data1, FLOAT value, VARIANT data2, BSTR option) = 0;
  STDMETHOD(Speed)(LONG number, FLOAT value) = 0;
  STDMETHOD(Unchuck)(BSTR option) = 0;
  STDMETHOD(Unhold)(BSTR option) = 0;
};

// Methods 7 to 18. get_FileName sits at 9, which moves get_Help to 10, whereas IKelExtension and
// IKelRobot have it at 9. Similar method lists therefore do not make the tables interchangeable.
struct IKelTask : IDispatch {
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(get_Type)(LONG* type) = 0;
  STDMETHOD(get_FileName)(BSTR* fileName) = 0;
  STDMETHOD(get_Help)(BSTR* help) = 0;
  STDMETHOD(GetVariableNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(get_Id)(VARIANT* id) = 0;
  STDMETHOD(put_Id)(VARIANT id) = 0;
  STDMETHOD(GetVariable)(BSTR name, BSTR option, IKelVariable** variable) = 0;
  STDMETHOD(Delete)(BSTR option) = 0;
  STDMETHOD(Execute)(BSTR command, VARIANT param, VARIANT* result) = 0;
  STDMETHOD(Start)(LONG mode, BSTR option) = 0;
  STDMETHOD(Stop)(LONG mode, BSTR option) = 0;
};

// Methods 7 to 15. It has no GetVariable or Execute, so nothing further is reached through it: a
// variable is read and written by its value.
struct IKelVariable : IDispatch {
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(get_Type)(LONG* type) = 0;
  STDMETHOD(get_DateTime)(VARIANT* dateTime) = 0;
  STDMETHOD(get_Help)(BSTR* help) = 0;
  STDMETHOD(get_Value)(VARIANT* value) = 0;
  STDMETHOD(put_Value)(VARIANT value) = 0;
  STDMETHOD(get_Id)(VARIANT* id) = 0;
  STDMETHOD(put_Id)(VARIANT id) = 0;
  // Value, DateTime and Microsecond are fetched by three separate calls, and nothing in the
  // signatures ties them to the same moment.
  STDMETHOD(get_Microsecond)(LONG* microsecond) = 0;
};

// Methods 7 to 18. The input is a property here: put_Parameters sets it beforehand and Execute
// takes no param.
struct IKelCommand : IDispatch {
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(get_Type)(LONG* type) = 0;
  STDMETHOD(get_Help)(BSTR* help) = 0;
  STDMETHOD(get_Parameters)(VARIANT* parameters) = 0;
  STDMETHOD(put_Parameters)(VARIANT parameters) = 0;
  STDMETHOD(get_State)(LONG* state) = 0;
  STDMETHOD(get_Timeout)(LONG* timeout) = 0;
  STDMETHOD(put_Timeout)(LONG timeout) = 0;
  STDMETHOD(get_Id)(VARIANT* id) = 0;
  STDMETHOD(put_Id)(VARIANT id) = 0;
  STDMETHOD(Cancel)() = 0;
  // Takes a mode where the other interfaces' Execute takes a command text and a param, since the
  // object itself is the command.
  STDMETHOD(Execute)(LONG mode, VARIANT* result) = 0;
};

// Methods 7 to 14. It has no name, type, help or id, unlike the interfaces above, and the
// controller has no getter for it.
struct IKelMessage : IDispatch {
  STDMETHOD(get_DateTime)(VARIANT* dateTime) = 0;
  STDMETHOD(get_Description)(BSTR* description) = 0;
  STDMETHOD(get_Destination)(BSTR* destination) = 0;
  STDMETHOD(get_Number)(LONG* number) = 0;
  STDMETHOD(get_Source)(BSTR* source) = 0;
  STDMETHOD(get_Value)(VARIANT* value) = 0;
  STDMETHOD(Clear)() = 0;
  STDMETHOD(Reply)(VARIANT data) = 0;
};

// The root of the object tree, methods 7 to 26. Extensions, files, robots, tasks, variables and
// commands each have a pair of methods: one lists the names, the other returns the object for a
// name with a reference the caller must release.
struct IKelController : IDispatch {
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(get_Type)(LONG* type) = 0;
  STDMETHOD(GetExtensionNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(GetFileNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(get_Help)(BSTR* help) = 0;
  STDMETHOD(GetRobotNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(GetTaskNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(GetVariableNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(GetCommandNames)(BSTR option, VARIANT* names) = 0;
  STDMETHOD(get_Id)(VARIANT* id) = 0;
  STDMETHOD(put_Id)(VARIANT id) = 0;
  STDMETHOD(Connect)(BSTR name, BSTR option) = 0;
  STDMETHOD(Disconnect)() = 0;
  STDMETHOD(GetExtension)(BSTR name, BSTR option, IKelExtension** extension) = 0;
  STDMETHOD(GetFile)(BSTR name, BSTR option, IKelFile** file) = 0;
  STDMETHOD(GetRobot)(BSTR name, BSTR option, IKelRobot** robot) = 0;
  STDMETHOD(GetTask)(BSTR name, BSTR option, IKelTask** task) = 0;
  STDMETHOD(GetVariable)(BSTR name, BSTR option, IKelVariable** variable) = 0;
  STDMETHOD(GetCommand)(BSTR name, BSTR option, IKelCommand** command) = 0;
  STDMETHOD(Execute)(BSTR command, VARIANT param, VARIANT* result) = 0;
};

// The provider's outgoing interface, served by its connection point.
struct IKelEvents : IDispatch {
  // Here the provider is the caller. The message arrives as IUnknown, so the receiver asks for
  // IKelMessage by QueryInterface, and by COM's rules must add a reference if it keeps the object
  // after returning.
  STDMETHOD(OnMessage)(IUnknown* message, LONG option) = 0;
};

// QueryInterface compares these ids, so gateway and provider must agree on them exactly; a
// provider that knows a different value answers E_NOINTERFACE. By COM's rules an id stands for one
// fixed function table, so a changed table needs a new id.
inline constexpr IID IID_IKelController = platform::makeGuid("D58999B7-E74E-4772-A163-A8EAF5A8C90C");
inline constexpr IID IID_IKelExtension = platform::makeGuid("ED520BFC-60F0-4312-B84D-CD610B73D94B");
inline constexpr IID IID_IKelFile = platform::makeGuid("37367A4A-37F7-4D48-8D7F-3F4A204BEE51");
inline constexpr IID IID_IKelRobot = platform::makeGuid("F8B387C4-418D-41B5-9E3D-9B6BF651209D");
inline constexpr IID IID_IKelTask = platform::makeGuid("1B7454E3-D4FC-4C1B-9077-BF7C000FAB8C");
inline constexpr IID IID_IKelVariable = platform::makeGuid("EB5F0970-388F-4A3C-AB0A-ADAC4C57B8A1");
inline constexpr IID IID_IKelCommand = platform::makeGuid("D5B063D0-736E-4B0B-B782-9D81BA0A14D0");
inline constexpr IID IID_IKelMessage = platform::makeGuid("F4305089-7522-4B31-A6CA-0CC83D804E3F");
inline constexpr IID IID_IKelEvents = platform::makeGuid("B83DED7B-F1F1-40E0-91D3-DADB18245890");

// Ties each interface type to its id. A mismatched pair would let a lookup by type return a
// pointer to another interface's function table.
PELORUS_UUIDOF(IKelController, IID_IKelController);
PELORUS_UUIDOF(IKelExtension, IID_IKelExtension);
PELORUS_UUIDOF(IKelFile, IID_IKelFile);
PELORUS_UUIDOF(IKelRobot, IID_IKelRobot);
PELORUS_UUIDOF(IKelTask, IID_IKelTask);
PELORUS_UUIDOF(IKelVariable, IID_IKelVariable);
PELORUS_UUIDOF(IKelCommand, IID_IKelCommand);
PELORUS_UUIDOF(IKelMessage, IID_IKelMessage);
PELORUS_UUIDOF(IKelEvents, IID_IKelEvents);
