// TLS end to end: a CA and certificates made here with openssl, a gateway that listens on
// giop:ssl only, the real pelorusctl as the client (its calls, and the gateway's
// callbacks to its watch), and relays in between that record the bytes on the wire.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tls_fixture.h"
#include "tests/support/tcp_relay.h"

namespace e2e {
namespace {

using pelorus_test::ProcessOptions;
using pelorus_test::TcpRelay;

// A text no protocol carries by chance, with letters outside ASCII so that its UTF-8
// and UTF-16 forms differ; the same text in both.
struct Secret {
  std::string utf8;
  std::u16string utf16;
};
const Secret kCallSecret{"tls-call-Zürich-4711", u"tls-call-Zürich-4711"};
const Secret kEventSecret{"tls-event-Genève-0815", u"tls-event-Genève-0815"};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The ways the text can appear on the wire: UTF-8, and UTF-16 in either byte order.
std::vector<std::string> wireForms(const Secret& secret) {
  std::string little, big;
  for (char16_t unit : secret.utf16) {
    little += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    big += {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
  }
  return {secret.utf8, little, big};
}

bool showsAnyForm(const std::string& capture, const Secret& secret) {
  std::vector<std::string> forms = wireForms(secret);
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::string& form) { return contains(capture, form); });
}

// The TLS libraries the process has mapped: the ORB's transport, libssl, libcrypto.
std::vector<std::string> tlsLibrariesOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);)
    for (const char* library : {"libomnisslTP", "libssl.so", "libcrypto.so"})
      if (contains(line, library) && std::find(found.begin(), found.end(), library) == found.end())
        found.push_back(library);
  std::sort(found.begin(), found.end());
  return found;
}

class Tls : public TlsGateway {
 protected:
  void SetUp() override {
    TlsGateway::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(makeCa("other-ca"));
    ASSERT_NO_FATAL_FAILURE(makeCertificate("client", "ca", false));
    ASSERT_NO_FATAL_FAILURE(makeCertificate("stranger", "other-ca", false));
  }
  std::unique_ptr<Process> publishOverTls(TcpRelay& relay) const {
    auto gateway = publish(
        "Sim", {},
        {"OMNIORB_CONFIG=" + gatewayConfig(relay.port()), "PELORUS_TRACE=4", fullUnwinding()});
    relay.forwardTo(gateway->pid());
    return gateway;
  }
};

TEST_F(Tls, ATrustedClientCallsAndIsCalledBackWithNothingInTheClear) {
  TcpRelay calls, callbacks;
  auto gateway = publishOverTls(calls);
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out() << gateway->err();
  const auto client = identity("client");

  ASSERT_EQ(ctlAs(client, {"connect", "Sim"}).exitCode, 0);
  ProcessResult r =
      ctlAs(client, {"set", "Sim/variable/message", "value", "bstr:" + kCallSecret.utf8});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ctlAs(client, {"get", "Sim/variable/message", "value"}).out,
            "bstr:" + kCallSecret.utf8 + "\n");

  // The watch's ControllerEvents has a TLS address only, the callback relay's.
  Process watch({PELORUSCTL_EXE, "-ORBendPoint", "giop:ssl:127.0.0.1:0", "-ORBendPointPublish",
                 "giop:ssl:127.0.0.1:" + std::to_string(callbacks.port()),
                 "-ORBserverTransportRule", "* ssl", "watch", "Sim", "--count", "1"},
                client);
  callbacks.forwardTo(watch.pid());
  ASSERT_TRUE(watch.waitForError("watching ")) << watch.err();
  r = ctlAs(client, {"execute", "Sim", "sim.raise 1 1 7", "bstr:" + kEventSecret.utf8});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = watch.wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, ": test message (bstr:" + kEventSecret.utf8 + ")\n")) << r.out;

  r = stop(*gateway);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(contains(r.out + r.err, kKeyPassword)) << "the key password was logged";

  // Both ways of both connections were TLS records from the first byte (a handshake),
  // never GIOP, and none holds either text in any encoding.
  for (const std::string& capture :
       {calls.toServer(), calls.toClient(), callbacks.toServer(), callbacks.toClient()}) {
    ASSERT_FALSE(capture.empty());
    EXPECT_EQ(capture[0], '\x16');
    EXPECT_FALSE(contains(capture, "GIOP"));
    EXPECT_FALSE(showsAnyForm(capture, kCallSecret));
    EXPECT_FALSE(showsAnyForm(capture, kEventSecret));
  }
}

// The capture would show the text if it travelled in the clear: the same call to a
// gateway on plain TCP.
TEST_F(Tls, OverPlainTcpTheCaptureShowsTheText) {
  TcpRelay calls;
  auto gateway = publish("Sim", {"-ORBendPoint", "giop:tcp:127.0.0.1:0", "-ORBendPointPublish",
                                 "giop:tcp:127.0.0.1:" + std::to_string(calls.port())});
  calls.forwardTo(gateway->pid());
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway));
  ASSERT_EQ(ctl({"connect", "Sim"}).exitCode, 0);
  ASSERT_EQ(ctl({"set", "Sim/variable/message", "value", "bstr:" + kCallSecret.utf8}).exitCode, 0);
  EXPECT_TRUE(showsAnyForm(calls.toServer(), kCallSecret));
  EXPECT_EQ(stop(*gateway).exitCode, 0);
}

// A run loads the transport, and with it libssl and libcrypto, only when its ORB settings
// ask for TLS, wherever they are given; every other run goes without them.
TEST_F(Tls, TheTransportIsLoadedOnlyByARunWhoseSettingsAskForIt) {
  // The transport, once on (sslCAFile), wants a key too: the unencrypted one of "client".
  const std::string ca = dir.file("ca.pem").string(), key = dir.file("client.pem").string();
  const std::vector<std::string> all = {"libcrypto.so", "libomnisslTP", "libssl.so"};
  struct Case {
    const char* what;
    std::vector<std::string> options, env;
    std::vector<std::string> mapped;
  } cases[] = {
      {"no TLS settings", {}, {}, {}},
      {"TLS settings as ORB options", {"-ORBsslCAFile", ca, "-ORBsslKeyFile", key}, {}, all},
      {"TLS settings in ORB variables", {}, {"ORBsslCAFile=" + ca, "ORBsslKeyFile=" + key}, all},
      {"an ssl endpoint in the configuration file",
       {}, {"OMNIORB_CONFIG=" + gatewayConfig(0)}, all},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back(fullUnwinding());
    auto gateway = publish("Sim", c.options, env);
    ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << c.what << gateway->out() << gateway->err();
    EXPECT_EQ(tlsLibrariesOf(gateway->pid()), c.mapped) << c.what;
    EXPECT_EQ(stop(*gateway).exitCode, 0) << c.what;
  }
}

TEST_F(Tls, ClientsWithoutACertificateOfTheCaAreRefused) {
  TcpRelay calls;
  auto gateway = publishOverTls(calls);
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway));
  const std::string address = "127.0.0.1:" + std::to_string(calls.port());

  // pelorusctl with another CA's certificate (the gateway's alert ends the connection
  // it opened), or with no TLS settings at all (no address it can use).
  for (const auto& who : {identity("stranger"), env()}) {
    ProcessResult r = ctlAs(who, {"connect", "Sim"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "COMM_FAILURE") || contains(r.err, "TRANSIENT")) << r.err;
  }
  // A TLS client that offers no certificate, or the stranger's: the gateway ends the
  // handshake with an alert. (The relay ends with the gateway's answer, so a gateway
  // that took the client would leave it waiting: timeout bounds that.)
  for (const std::string& offered : {std::string(), std::string("stranger")}) {
    std::vector<std::string> args = {"timeout",  "20",    "openssl", "s_client",
                                     "-connect", address, "-CAfile", dir.file("ca.pem").string(),
                                     "-ign_eof"};
    if (!offered.empty())
      args.insert(args.end(), {"-cert", dir.file(offered + ".crt").string(), "-key",
                               dir.file(offered + ".key").string()});
    ProcessResult r = runProcess(args);
    EXPECT_EQ(r.exitCode, 1) << offered << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "alert")) << offered << ": " << r.err;
  }

  // None of them reached the provider; the trusted client still does.
  const auto client = identity("client");
  ASSERT_EQ(ctlAs(client, {"connect", "Sim"}).exitCode, 0);
  EXPECT_EQ(ctlAs(client, {"execute", "Sim", "sim.calls"}).out, "[bstr:Connect(\"\"\\, \"\")]\n");
  EXPECT_EQ(stop(*gateway).exitCode, 0);
}

// An encrypted key whose password is not set stops the start plainly, instead of a
// gateway that serves with a certificate it cannot use.
TEST_F(Tls, AnEncryptedKeyWithoutItsPasswordStopsTheStart) {
  TcpRelay calls;
  auto gateway = publish(
      "Sim", {}, {"OMNIORB_CONFIG=" + gatewayConfig(calls.port(), false), "PELORUS_TRACE=1"});
  ProcessResult r = gateway->wait();
  EXPECT_EQ(r.exitCode, 1);  // a run that never published
  EXPECT_TRUE(contains(r.out, "Caught exception.")) << r.out;
  EXPECT_TRUE(contains(r.err, "INITIALIZE")) << r.err;
  EXPECT_FALSE(bound(leafPath("Sim")));
}

}  // namespace
}  // namespace e2e
