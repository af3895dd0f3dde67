/*
 * Registers two ORB hooks: one sets acl's current peer as a request arrives, the other clears it
 * after a reply and after an exception alike.
 */
#include "caller_interceptor.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>

#include <atomic>

#include "access/caller.h"

namespace caller_interceptor {
namespace {

CORBA::Boolean received(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  acl::setCurrentPeer(info.peeraddress(), info.peeridentity());
  return true;
}

template <class Info>
CORBA::Boolean answered(Info&) {
  acl::clearCurrentCaller();
  return true;
}

std::atomic<bool> installed{false};

}  // namespace

void install() {
  // The exchange lets just one caller through, even when two race, so no hook is added twice.
  if (installed.exchange(true)) return;
  omni::omniInterceptors* interceptors = omniORB::getInterceptors();
  interceptors->serverReceiveRequest.add(&received);
  interceptors->serverSendReply.add(&answered);
  interceptors->serverSendException.add(&answered);
}

}  // namespace caller_interceptor
