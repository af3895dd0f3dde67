// The console's JSON face against a real gateway: the plant, reads with and without a
// session, the one error shape, and the bounds of every request.
#include <filesystem>
#include <fstream>

#include "tests/console/console_fixture.h"

namespace console_test {
namespace {

// The plant lists the controller with its state and address; reads need a session, and
// the console, which opens none, says so until pelorusctl opens one.
TEST_F(ConsoleTest, ReadsTheTreeOnlyInASessionItDidNotOpen) {
  startConsole();
  auto gateway = publishListed("cell1");
  const std::string base = "/api/controllers/" + id("cell1");

  nlohmann::json entry = getJson(base);
  EXPECT_EQ(entry["state"], "answers");
  EXPECT_NE(entry["address"], "");
  EXPECT_EQ(entry["messages"]["monitor"], true);
  EXPECT_EQ(entry["session"]["connected"], false) << entry.dump();

  int status = 0;
  nlohmann::json tree = getJson(base + "/tree", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(tree["session"], false);
  EXPECT_EQ(tree["error"]["code"], "NO_SESSION");
  nlohmann::json object = getJson(base + "/objects/variable/counter", &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(object["error"]["code"], "NO_SESSION");
  // Still none after the console's reads: a connect of its own would show here.
  EXPECT_NE(ctl({"get", "cell1/variable/counter", "value"}).exitCode, 0);

  ASSERT_EQ(ctl({"connect", "cell1"}).exitCode, 0);
  ASSERT_EQ(ctl({"set", "cell1/variable/counter", "value", "i4:42"}).exitCode, 0);
  object = getJson(base + "/objects/variable/counter", &status);
  EXPECT_EQ(status, 200) << object.dump();
  EXPECT_EQ(object["kind"], "variable");
  EXPECT_EQ(object["attributes"]["value"]["text"], "i4:42");
  EXPECT_EQ(object["attributes"]["name"], "counter");

  tree = getJson(base + "/tree");
  EXPECT_EQ(tree["session"], true);
  bool found = false;
  for (const auto& node : tree["tree"]["children"])
    if (node["path"] == "variable/counter") found = node["value"]["text"] == "i4:42";
  EXPECT_TRUE(found) << tree.dump();

  nlohmann::json robot = getJson(base + "/objects/robot/R1");
  EXPECT_EQ(robot["kind"], "robot");
  EXPECT_FALSE(robot["children"]["variables"].empty());
  ASSERT_EQ(ctl({"move", "cell1/robot/R1", "1", "[r8:10,20]"}).exitCode, 0);
  nlohmann::json robots;
  EXPECT_TRUE(e2e::waitUntil([&] {
    robots = getJson(base + "/robots");
    for (const auto& r : robots["robots"])
      if (r["name"] == "R1")
        for (const auto& v : r["variables"])
          if (v["name"] == "position" && v["value"]["value"][0] == 10.0) return true;
    return false;
  })) << robots.dump();
}

// Messages raised on the gateway reach every stream numbered as the monitor numbers them;
// a stream that resumes with Last-Event-ID begins after that number; any number of
// streams on the controller cost its gateway one observer; the plant shows the session and
// who opened it (known to a gateway with access rules: here the caller's IP address).
TEST_F(ConsoleTest, StreamsNumberedMessagesThroughOneObserver) {
  startConsole();
  const std::filesystem::path rules = dir.file("access.conf");
  std::ofstream(rules) << "* admin\n";
  std::filesystem::permissions(rules, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  auto gateway = publishListed("cell1", {"PELORUS_ACCESS=" + rules.string()});
  ASSERT_EQ(ctl({"connect", "cell1"}).exitCode, 0);
  const std::string messages = "/api/controllers/" + id("cell1") + "/messages";
  auto first = openStream(messages), second = openStream(messages);
  for (auto* c : {first.get(), second.get()}) {
    EXPECT_EQ(parseReply(c->received()).headers["content-type"], "text/event-stream");
    c->readUntil("through its monitor", std::chrono::seconds(10));
  }
  auto raise = [&](const std::string& value) {
    e2e::ProcessResult r = ctl({"execute", "cell1", "sim.raise 1 1 0", value});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  raise("i4:7");
  raise("i4:8");
  std::vector<SseEvent> got;
  for (auto* c : {first.get(), second.get()}) {
    c->readUntil("i4:8", std::chrono::seconds(30));
    got.clear();
    for (const SseEvent& e : sseEvents(c->received()))
      if (e.name == "message") got.push_back(e);
    ASSERT_EQ(got.size(), 2u) << c->received();
    for (size_t i = 0; i < got.size(); ++i) {
      nlohmann::json m = nlohmann::json::parse(got[i].data);
      EXPECT_EQ(got[i].id, std::to_string(m["sequence"].get<unsigned long long>()));
      EXPECT_EQ(m["description"], "test message");
      EXPECT_EQ(m["value"]["text"], i ? "i4:8" : "i4:7");
      EXPECT_NE(m["line"].get<std::string>().find("] "), std::string::npos) << m.dump();
    }
    EXPECT_EQ(std::stoull(got[1].id), std::stoull(got[0].id) + 1);
  }

  // Resuming after the first: the second comes first, and the first does not come again.
  auto resumed = openStream(messages, "Last-Event-ID: " + got[0].id + "\r\n");
  resumed->readUntil("i4:8", std::chrono::seconds(30));
  std::vector<SseEvent> again;
  for (const SseEvent& e : sseEvents(resumed->received()))
    if (e.name == "message") again.push_back(e);
  ASSERT_EQ(again.size(), 1u) << resumed->received();
  EXPECT_EQ(again[0].id, got[1].id);
  // ?since= names the first one wanted.
  auto since = openStream(messages + "?since=" + got[0].id);
  since->readUntil("i4:8", std::chrono::seconds(30));
  EXPECT_NE(since->received().find("i4:7"), std::string::npos) << since->received();

  // Four streams, one observer; the session's identity is what pelorusctl status says.
  e2e::ProcessResult status = ctl({"--json", "status", "cell1"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  const std::string who = nlohmann::json::parse(status.out)["result"]["sessionIdentity"];
  nlohmann::json entry;
  EXPECT_TRUE(e2e::waitUntil([&] {
    entry = getJson("/api/controllers/" + id("cell1"));
    return entry["counts"].is_object() && entry["counts"]["messages"] == 2 && entry["session"]["connected"] == true;
  })) << entry.dump();
  EXPECT_EQ(entry["counts"]["observers"], 1) << entry.dump();
  EXPECT_GT(entry["counts"]["calls"].get<unsigned long long>(), 0u);
  EXPECT_FALSE(who.empty()) << status.out;
  EXPECT_EQ(entry["session"]["identity"], who) << entry.dump();
  EXPECT_TRUE(entry["session"]["since"].is_number()) << entry.dump();

  // A bad start is refused in the one error shape.
  Reply bad = get(port, messages + "?since=x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("USAGE"), std::string::npos) << bad.body;
}

// A gateway that goes away and comes back as a new process is told on the stream, and
// the new run's messages, numbered from 1 again, follow.
TEST_F(ConsoleTest, AStreamSaysTheGatewayWentAndFollowsItsNextRun) {
  startConsole();
  auto gateway = publishListed("cell1");
  ASSERT_EQ(ctl({"connect", "cell1"}).exitCode, 0);
  auto stream = openStream("/api/controllers/" + id("cell1") + "/messages");
  stream->readUntil("through its monitor", std::chrono::seconds(10));
  ASSERT_EQ(ctl({"execute", "cell1", "sim.raise 1 1 0", "i4:1"}).exitCode, 0);
  stream->readUntil("i4:1", std::chrono::seconds(30));

  EXPECT_EQ(stop(*gateway).exitCode, 0);
  stream->readUntil("\"event\":\"gone\"", std::chrono::seconds(30));
  gateway = publishListed("cell1");
  ASSERT_EQ(ctl({"connect", "cell1"}).exitCode, 0);
  stream->readUntil("\"event\":\"restarted\"", std::chrono::seconds(30));
  ASSERT_EQ(ctl({"execute", "cell1", "sim.raise 1 1 0", "i4:2"}).exitCode, 0);
  stream->readUntil("i4:2", std::chrono::seconds(30));

  std::vector<std::string> seen;  // the events' names, and the messages' ids
  for (const SseEvent& e : sseEvents(stream->received())) {
    if (e.name == "notice") seen.push_back(nlohmann::json::parse(e.data)["event"]);
    if (e.name == "message") seen.push_back("#" + e.id);
  }
  const std::vector<std::string> expected = {"#1", "gone", "restarted", "back", "#1"};
  EXPECT_EQ(seen, expected) << stream->received();
}

// A browser that stops reading falls behind alone: the others get every message as it
// comes, and it is told with a gap what it lost once it reads again.
TEST_F(ConsoleTest, ASlowBrowserLosesMessagesWithAGapAndHoldsNobody) {
  startConsole();
  auto gateway = publishListed("cell1");
  ASSERT_EQ(ctl({"connect", "cell1"}).exitCode, 0);
  const std::string messages = "/api/controllers/" + id("cell1") + "/messages";
  auto slow = openStream(messages, {}, 4096), fast = openStream(messages);
  for (auto* c : {slow.get(), fast.get()}) c->readUntil("through its monitor", std::chrono::seconds(10));
  // 3000 messages of 4 kB: more than the console's ring and the sockets' buffers hold.
  e2e::Process raiser({PELORUSCTL_EXE, "execute", "cell1", "sim.raise 3000 1 0", "bstr:" + std::string(4000, 'x')},
                      env());
  fast->readUntil("\"sequence\":3000", std::chrono::seconds(60));
  ASSERT_EQ(raiser.wait().exitCode, 0);
  ASSERT_EQ(ctl({"execute", "cell1", "sim.raise 1 1 0", "i4:99"}).exitCode, 0);
  fast->readUntil("i4:99", std::chrono::seconds(30));
  EXPECT_NE(fast->received().find("i4:99"), std::string::npos);

  slow->readUntil("i4:99", std::chrono::seconds(30));
  const std::vector<SseEvent> events = sseEvents(slow->received());
  bool gap = false;
  for (const SseEvent& e : events)
    if (e.name == "gap") gap = gap || nlohmann::json::parse(e.data)["reason"] == "this browser fell behind";
  EXPECT_TRUE(gap) << events.size() << " events";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().id, "3001");
}

// Every failure has the one shape {"error": {"code", "message", "hint"}} and its status.
TEST_F(ConsoleTest, FailuresHaveOneShape) {
  startConsole();
  auto gateway = publishListed("cell1");
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  const std::string host = e2e::computerName();
  const Case cases[] = {
      {"GET", "/api/controllers/" + host + "/nobody/tree", 404, "NOT_FOUND"},
      {"GET", "/api/controllers/" + host + "/nobody", 404, "NOT_FOUND"},
      {"GET", "/api/controllers/" + host, 400, "USAGE"},
      {"GET", "/api/controllers/" + host + "/cell1/nothing", 404, "NOT_FOUND"},
      {"GET", "/api/controllers/" + host + "/cell1/objects/robot", 400, "USAGE"},
      {"GET", "/api/controllers/" + host + "/cell1/objects/gizmo/x", 400, "USAGE"},
      {"GET", "/api/elsewhere", 404, "NOT_FOUND"},
      {"GET", "/nothing.html", 404, "NOT_FOUND"},
      {"POST", "/api/controllers", 405, "METHOD"},
      {"DELETE", "/api/controllers/" + host + "/cell1", 405, "METHOD"},
  };
  ASSERT_EQ(ctl({"connect", "cell1"}).exitCode, 0);
  for (const Case& c : cases) {
    Reply r = request(port, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json") << c.path;
    nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(doc["error"]["code"], c.code) << c.path << ": " << r.body;
    EXPECT_TRUE(doc["error"]["message"].is_string()) << c.path;
    EXPECT_TRUE(doc["error"].contains("hint")) << c.path;
  }
  Reply head = request(port, "HEAD", "/");  // answered as GET, headers alone
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// A request over a bound is refused, and the console goes on serving.
TEST_F(ConsoleTest, RefusesOversizedRequestsAndTooManyStreams) {
  startConsole({"--max-streams", "2"});
  auto gateway = publishListed("cell1");

  Reply longPath = get(port, "/api/controllers/" + std::string(20000, 'x'));
  EXPECT_TRUE(longPath.status == 414 || longPath.status == 431) << longPath.status;
  Reply bigBody = request(port, "POST", "/api/controllers", "", std::string(5000, 'b'));
  EXPECT_EQ(bigBody.status, 413);
  EXPECT_EQ(nlohmann::json::parse(bigBody.body, nullptr, false)["error"]["code"], "TOO_LARGE");
  Reply claimed = request(port, "POST", "/api/controllers", "Content-Length: 99999999999\r\n");
  EXPECT_EQ(claimed.status, 413);

  const std::string stream = "GET /api/controllers/" + id("cell1") +
                             "/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  auto open = [&] {
    auto c = std::make_unique<Connection>(port);
    c->send(stream);
    c->readUntil("\r\n\r\n", std::chrono::seconds(10));  // the headers
    const bool accepted = parseReply(c->received()).status == 200;
    c->readUntil(accepted ? "through its monitor" : "}}", std::chrono::seconds(10));
    return c;
  };
  auto first = open(), second = open();
  for (auto* c : {first.get(), second.get()}) {
    Reply r = parseReply(c->received());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/event-stream");
    EXPECT_NE(r.body.find("event: status"), std::string::npos) << r.body;
  }
  auto third = open();
  Reply refused = parseReply(third->received());
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("TOO_MANY_STREAMS"), std::string::npos) << refused.body;
  EXPECT_EQ(get(port, "/api/controllers").status, 200);  // the rest is still served

  // A stream whose browser went away gives its slot back.
  second.reset();
  EXPECT_TRUE(e2e::waitUntil([&] { return parseReply(open()->received()).status == 200; }));
}

// With a key and a certificate the console speaks HTTPS only.
TEST_F(ConsoleTest, ServesHttpsWithAKeyAndItsCertificate) {
  const std::string key = dir.file("console.key").string(), cert = dir.file("console.crt").string();
  e2e::ProcessResult made = e2e::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                             "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  startConsole({"--tls-key", key, "--tls-cert", cert}, "https");

  e2e::ProcessResult r = pelorus_test::Process(
      {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)},
      pelorus_test::ProcessOptions().withInput(
          "GET /api/controllers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
      .wait();
  Reply reply = parseReply(r.out);
  EXPECT_EQ(reply.status, 200) << r.out << r.err;
  EXPECT_TRUE(nlohmann::json::parse(reply.body, nullptr, false).contains("controllers")) << reply.body;
  EXPECT_EQ(get(port, "/api/controllers").status, 0);  // plain HTTP gets no answer
}

}  // namespace
}  // namespace console_test
