// Placeholder until the ORB thread lands: a run starts nothing and waits for its stop.
#include "publication_server.h"

PublicationServer::PublicationServer() = default;
PublicationServer::~PublicationServer() = default;

HRESULT PublicationServer::start(const char* name, const char* progId, int) {
  return name && progId ? S_OK : E_FAIL;
}
HRESULT PublicationServer::stop() { return E_FAIL; }
HRESULT PublicationServer::unregisterName(const char*) { return E_NOTIMPL; }
HRESULT PublicationServer::checkName(const char*) { return S_OK; }
void PublicationServer::orbThread(void*) {}
