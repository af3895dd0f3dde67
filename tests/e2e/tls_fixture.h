// A gateway that speaks TLS only, for the end-to-end tests of TLS and of identities:
// a CA and certificates made with openssl in the test's directory, the gateway's
// configuration file, and pelorusctl run with a client certificate.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "gateway.h"

namespace e2e {

inline const std::string kKeyPassword = "key-password-5521";

// For the gateway: under AddressSanitizer, the full unwinder, so that the suppression of
// the TLS transport's own small leak (tests/lsan.supp) can see its frames.
inline std::string fullUnwinding() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(options ? options + std::string(":") : "") +
         "fast_unwind_on_malloc=0";
}

class TlsGateway : public Gateway {
  using ProcessOptions = pelorus_test::ProcessOptions;

 protected:
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    dir.write("server.password", kKeyPassword);
    ASSERT_NO_FATAL_FAILURE(makeCa("ca"));
    ASSERT_NO_FATAL_FAILURE(makeCertificate("server", "ca", true));
  }

  void openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    ProcessResult r = runProcess(args, ProcessOptions().inDir(dir.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  static std::vector<std::string> newKey() {
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  }
  void makeCa(const std::string& name) const {
    std::vector<std::string> args = {"req", "-x509"};
    for (const auto& a : newKey()) args.push_back(a);
    args.insert(args.end(), {"-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
                             "/CN=" + name});
    openssl(args);
  }
  // NAME.pem: the private key (encrypted with NAME.password when asked) followed by the
  // certificate that CA signed, the one file the ORB's sslKeyFile names.
  void makeCertificate(const std::string& name, const std::string& ca, bool encrypted) const {
    std::vector<std::string> args = {"req", "-new"};
    for (const auto& a : newKey()) args.push_back(a);
    args.insert(args.end(),
                {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    ASSERT_NO_FATAL_FAILURE(openssl(args));
    ASSERT_NO_FATAL_FAILURE(
        openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                 "-CAcreateserial", "-days", "2", "-out", name + ".crt"}));
    std::string key = name + ".key";
    if (encrypted) {
      ASSERT_NO_FATAL_FAILURE(openssl({"pkey", "-in", key, "-aes256", "-passout",
                                       "file:" + name + ".password", "-out", key + ".enc"}));
      key += ".enc";
    }
    dir.write(name + ".pem", dir.read(key) + dir.read(name + ".crt"));
  }

  // The gateway's configuration file: TLS only, publishing a relay's port if given.
  std::string gatewayConfig(int publishedPort, bool withPassword = true) const {
    std::string text = "endPoint = giop:ssl:127.0.0.1:0\n";
    if (publishedPort != 0)
      text += "endPointPublish = giop:ssl:127.0.0.1:" + std::to_string(publishedPort) + "\n";
    text += "serverTransportRule = * ssl\n";
    text += "sslCAFile = " + dir.file("ca.pem").string() + "\n";
    text += "sslKeyFile = " + dir.file("server.pem").string() + "\n";
    text += "sslVerifyMode = peer,fail\n";
    text += "dumpConfiguration = 1\n";  // the configuration printed, the password masked
    if (withPassword) text += "sslKeyPassword = " + kKeyPassword + "\n";
    return dir.write("gateway.cfg", text).string();
  }

  // A client's TLS settings, as ORB environment variables: the CA it trusts and its own
  // key and certificate (unencrypted, so no password).
  std::vector<std::string> identity(const std::string& certificate) const {
    return env({"ORBsslCAFile=" + dir.file("ca.pem").string(),
                "ORBsslKeyFile=" + dir.file(certificate + ".pem").string()});
  }
  static ProcessResult ctlAs(const std::vector<std::string>& identity,
                             std::vector<std::string> args) {
    args.insert(args.begin(), PELORUSCTL_EXE);
    return runProcess(std::move(args), identity);
  }
};

}  // namespace e2e
