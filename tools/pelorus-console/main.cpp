// pelorus-console: the plant in a browser. A read-only client of the naming service and
// of every controller in it, and an HTTP server of pages and a JSON face.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "api.h"
#include "publication/tls_transport.h"
#include "tools/common/tool_cli.h"
#include "tools/pelorusctl/context.h"

namespace {

constexpr const char* kName = "pelorus-console";

// The initial values are also the defaults that --help shows through capture_default_str.
// Durations are in seconds here and become milliseconds in serve.
struct Settings {
  std::string listen = "127.0.0.1:8470";
  std::string tlsKey, tlsCert, files;
  double refresh = 2, timeout = 2, treeSeconds = 10;
  unsigned maxStreams = 16, maxConnections = 64;
};

// ADDRESS:PORT, [V6]:PORT.
void splitListen(const std::string& text, http::Options& o) {
  // The last colon splits, since an IPv6 address has colons of its own: "[::1]:8470" gives "[::1]"
  // and "8470", and the brackets then come off to leave "::1".
  size_t colon = text.rfind(':');
  // An empty port is refused here because strtoul would read it as 0 without complaint.
  if (colon == std::string::npos || colon + 1 == text.size())
    throw Failure("--listen " + text + ": give ADDRESS:PORT", "", "USAGE");
  std::string address = text.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  char* end = nullptr;
  unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // strtoul stops at the first character it cannot use, so "80x" leaves end at "x" and is refused.
  // A number too large for it comes back as ULONG_MAX and fails the range test.
  if (*end || port > 65535) throw Failure("--listen " + text + ": not a port", "", "USAGE");
  o.address = address;
  o.port = static_cast<unsigned>(port);
}

// what is the option's name, used only in the error message.
std::string readFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(std::string(what) + " " + path + ": cannot be read", "", "USAGE");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// CLI11 keeps references to the fields of s and writes them while parsing, so s must outlive the
// parse call in main. A value out of range ends in main's ParseError handler.
void addOptions(CLI::App& app, Settings& s) {
  app.add_option("--listen", s.listen, "ADDRESS:PORT to serve on (loopback by default; [::1]:PORT for IPv6)")
      ->capture_default_str();
  app.add_option("--tls-key", s.tlsKey, "PEM private key: serve HTTPS (with --tls-cert)")
      ->check(CLI::ExistingFile);
  app.add_option("--tls-cert", s.tlsCert, "PEM certificate chain for --tls-key")->check(CLI::ExistingFile);
  app.add_option("--files", s.files, "The folder of the pages (found beside the program otherwise)");
  app.add_option("--refresh", s.refresh, "Seconds between two examinations of the plant")
      ->capture_default_str()
      ->check(CLI::Range(0.2, 3600.0));
  app.add_option("--timeout", s.timeout, "Seconds each naming call, ping and gateway call may take")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 600.0));
  app.add_option("--tree-seconds", s.treeSeconds, "Seconds one object tree may take; the rest is left out")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 600.0));
  app.add_option("--max-streams", s.maxStreams, "Event streams open at once")
      ->capture_default_str()
      ->check(CLI::Range(1u, 4096u));
  app.add_option("--max-connections", s.maxConnections, "HTTP connections open at once")
      ->capture_default_str()
      ->check(CLI::Range(4u, 4096u));
}

// Serves until SIGINT or SIGTERM.
int serve(CORBA::ORB_ptr orb, const Settings& s, const char* argv0) {
  http::Options o;
  splitListen(s.listen, o);
  // Both or neither: one alone is a usage error, not a silent fall back to plain HTTP.
  if (s.tlsKey.empty() != s.tlsCert.empty())
    throw Failure("--tls-key and --tls-cert go together", "", "USAGE");
  if (!s.tlsKey.empty()) {
    o.tlsKeyPem = readFile(s.tlsKey, "--tls-key");
    o.tlsCertPem = readFile(s.tlsCert, "--tls-cert");
  }
  o.maxConnections = s.maxConnections;
  // The limit per address equals the total, so a single address may use every connection.
  o.maxPerAddress = s.maxConnections;
  // Read before the plant and the server are built, so a folder without index.html ends the
  // program before a port is opened.
  WebFiles files(findWebFiles(s.files, argv0));
  // These omniORB timeouts hold for the whole process, so the calls the feeds make to a gateway's
  // monitor are bounded by them as well.
  omniORB::setClientCallTimeout(timeoutMs(s.timeout));
  omniORB::setClientConnectTimeout(timeoutMs(s.timeout));

  // Declaration order matters from here on. Console holds references to plant, messages, streams
  // and files, and the server's routes use console; destruction runs in reverse, so the server
  // goes first and what it uses goes after it.
  Plant plant(orb, s.refresh, s.timeout);
  std::unique_ptr<MessageSource> messages = monitorSource(plant, FeedLimits{}, s.maxStreams);
  StreamSlots streams(s.maxStreams);
  Console console{plant, *messages, streams, files, {}};
  console.limits.budget = std::chrono::milliseconds(timeoutMs(s.treeSeconds));
  http::Server server(o);
  addRoutes(server, console);
  server.start();
  // A colon in the address means IPv6, which a URL needs in brackets: "::1" is printed as "[::1]".
  std::string host = o.address.find(':') == std::string::npos ? o.address : "[" + o.address + "]";
  std::cout << kName << ": serving " << (server.tls() ? "https" : "http") << "://" << host << ":"
            << server.port() << "/" << std::endl;

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  int signal = 0;
  // Takes one of the two signals main has blocked. One that arrived during the start is still
  // pending and ends the wait at once.
  sigwait(&stops, &signal);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread leaves them to sigwait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a browser that went away fails its write, nothing more

  // Counted before the ORB exists, so that its threads are not part of the number endOrb gets.
  const std::size_t threadsBefore = threadsNow();
  CORBA::ORB_var orb;
  try {
    // Must come before CLI11 parses, which does not know the -ORB options and would refuse them.
    orb = initOrbWithTls(argc, argv);  // takes its -ORB... options out
  } catch (const CORBA::Exception& e) {
    Failure f = describeFailure("ORB options", e);
    // Returns directly, past endOrb, because no ORB was made.
    return tool::report(kName, false, {f.what(), f.code, f.hint}, tool::kUsageStatus);
  }
  CLI::App app{"Serves the plant of a CORBA naming service to browsers: every controller with its "
               "state, its object tree, its robots and its messages, and the same as JSON under "
               "/api. Reads only: it never connects a controller, writes, moves or runs anything.\n"
               "ORB options (-ORBInitRef NameService=corbaname::1.2@HOST:PORT) may come first; "
               "the ORBInitRef variable and OMNIORB_CONFIG work too.",
               kName};
  app.footer("Stops on SIGINT or SIGTERM. Exit status: 0 stopped, 1 failed, 2 usage error.");
  tool::setUp(app);
  Settings settings;
  addOptions(app, settings);
  int status = 0;
  try {
    app.parse(argc, argv);
    // Whether serve returns or throws, its server, feeds and plant are destroyed before endOrb
    // runs below.
    status = serve(orb, settings, argv[0]);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help as well, so this is not only the path of errors.
    status = tool::parseFailed(app, e, false);
  } catch (const Failure& f) {
    // USAGE marks mistakes found only in serve, such as a bad --listen, and gives them the exit
    // status of a usage error.
    status = tool::report(kName, false, {f.what(), f.code, f.hint},
                          f.code == "USAGE" ? tool::kUsageStatus : tool::kFailureStatus);
  } catch (const std::exception& e) {
    // ParseError is a std::exception too, so this handler has to stay behind the one for it. A
    // missing index.html is reported here.
    status = tool::report(kName, false, {e.what()});
  }
  return statusAfterOrb(endOrb(orb, threadsBefore), status);
}
