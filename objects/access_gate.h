// The frame's door to the provider when access rules or an audit trail are set: each
// request's caller is checked against the rules before anything reaches the provider,
// and each act (and each refusal) becomes one audit line once it is done. Without
// either setting the gate does nothing at all.
#pragma once

#include <omniORB4/CORBA.h>

#include <memory>
#include <string>
#include <string_view>

#include <win/oleauto.h>

#include "access/audit.h"
#include "access/rules.h"
#include "objects/operation_classes.h"

// Who an object was handed to, and where it sits below the controller.
struct ObjectOrigin {
  std::shared_ptr<const std::string> owner;  // null: anyone's (the controller; open rules)
  std::string path;                          // "robot/R1/variable/position"; "" the controller
};

class AccessGate {
 public:
  AccessGate() = default;
  ~AccessGate();
  AccessGate(const AccessGate&) = delete;
  AccessGate& operator=(const AccessGate&) = delete;

  // Admits the request or raises NO_PERMISSION (completed NO), audited. An admitted act,
  // and with audited reads every admitted call, stays open until done().
  template <class Skeleton>
  void enter(const char* operation, const ObjectOrigin& origin) {
    enter(IdlInterface<Skeleton>::name, operationClass<Skeleton>(operation), operation, origin);
  }
  bool audited() const { return audited_; }
  void done(std::string_view result);

 private:
  void enter(std::string_view interface, const OperationClass* what, const char* operation,
             const ObjectOrigin& origin);
  void write(std::string_view result);

  bool audited_ = false;
  Caller caller_;  // as the request came: the ORB forgets it once the reply is under way
  const char* operation_ = nullptr;
  const ObjectOrigin* origin_ = nullptr;
  ArgumentSummary arguments_;
};

// The arguments of the call in progress on this thread, when it is audited, for the
// call patterns to describe what they pass to the provider.
ArgumentSummary* auditedArguments();
void describeArgument(ArgumentSummary& out, BSTR text);
void describeArgument(ArgumentSummary& out, const VARIANT& value);
void describeArgument(ArgumentSummary& out, LONG value);
void describeArgument(ArgumentSummary& out, FLOAT value);
inline void describeArgument(ArgumentSummary&, VARIANT*) {}  // a result, not an argument

// A child's path: "robot/R1" below the controller, ".../variable/position" below another.
std::string childPath(const std::string& parent, const char* kind, const CORBA::WChar* name);
