/*
 * Answers the console's GET requests: JSON about controllers under /api/controllers, files for
 * other paths. A controller path is cut into controller, action and rest; without an action the
 * plant's snapshot answers, "messages" opens an event stream, and the other actions fetch the
 * controller and read from it. Helpers report trouble by throwing Failure, which controllerRequest
 * turns, like CORBA exceptions, into an error response whose status follows from the code. The
 * handlers keep a reference to the Console, so it must outlive the server's use of them.
 */
#include "api.h"

#include <cerrno>
#include <cstdlib>

#include "tools/pelorusctl/context.h"

namespace {

constexpr const char* kControllers = "/api/controllers";

// The HTTP status for a failure's code.
unsigned statusOf(const std::string& code) {
  if (code == "NOT_FOUND" || isNotFoundCode(code)) return 404;
  if (code == "USAGE") return 400;
  if (code == kNoSession) return 409;
  if (code == "TIMEOUT") return 504;
  return 502;  // the naming service or the gateway failed
}

http::Response failed(const Failure& f) { return http::error(statusOf(f.code), f.code, f.what(), f.hint); }

http::Response jsonOk(const nlohmann::json& doc) {
  // Names and texts come from gateways: bytes that are not UTF-8 are replaced, not fatal.
  http::Response r = http::json(200, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The plant changes between requests, so a browser must not answer a later one from its cache.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Splits at every '/' that no backslash escapes; escapes are kept for the path parser.
std::vector<std::string> segments(const std::string& text) {
  // Starting with one empty segment means the result is never empty; "a//b" gives "a", "" and "b".
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // Takes the backslash and the character after it together, so a\/b/c splits into a\/b and c.
      // A lone backslash at the end is copied as it is.
      out.back() += text.substr(i++, 2);
    } else if (text[i] == '/') {
      out.emplace_back();
    } else {
      out.back() += text[i];
    }
  }
  return out;
}

// The suffix alone is no site, as the name before it would be empty; that size test also keeps the
// last index in range. A dot behind a backslash belongs to the name and does not start a kind.
bool isSite(const std::string& segment) {
  const std::string suffix = std::string(".") + kSiteKind;
  return segment.size() > suffix.size() &&
         segment.compare(segment.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         segment[segment.size() - suffix.size() - 1] != '\\';
}

struct Addressed {
  ControllerPath controller;
  std::string action;  // "", tree, objects, robots, messages
  std::string rest;    // the object path after objects/
};

// SITE.Site/.../HOST/NAME[/ACTION[/REST]] after /api/controllers/.
Addressed target(const std::string& text) {
  // For h/n/objects/x/y no segment is a site, so the id is h/n, the action objects and the rest
  // x/y.
  std::vector<std::string> parts = segments(text);
  size_t i = 0;
  std::string id;
  while (i < parts.size() && isSite(parts[i])) id += parts[i++] + "/";
  if (parts.size() < i + 2 || parts[i].empty() || parts[i + 1].empty())
    throw Failure("not a controller: " + text, "Name it HOST/NAME, as the plant lists it.", "USAGE");
  id += parts[i] + "/" + parts[i + 1];
  Addressed t;
  try {
    // The parser's exception becomes a Failure here because controllerRequest does not catch
    // std::invalid_argument; the client gets a 400.
    t.controller = parsePath(id, thisComputer());
  } catch (const std::invalid_argument& e) {
    throw Failure(e.what(), "", "USAGE");
  }
  if (i + 2 < parts.size()) t.action = parts[i + 2];
  // The slash is added only once the rest holds something: objects//x gives x, and messages/
  // leaves the rest empty, just like messages.
  for (size_t j = i + 3; j < parts.size(); ++j) t.rest += (t.rest.empty() ? "" : "/") + parts[j];
  return t;
}

nlohmann::json entryOf(const nlohmann::json& plant, const std::string& id) {
  for (const auto& c : plant["controllers"])
    if (c["id"] == id) return c;
  // Becomes a JSON null, which the caller tests for to answer 404.
  return nullptr;
}

// A sequence number in decimal, or nothing for text that is none.
std::optional<unsigned long long> number(const std::string& text) {
  // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge number.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (*end || errno) return std::nullopt;
  return n;
}

// Last-Event-ID (a browser resuming) wins; else ?since=N (the first wanted) or
// ?recent=N (the last N held); else new messages only.
StreamStart streamStart(const http::Request& r) {
  StreamStart s;
  if (auto last = number(r.header("last-event-id"))) {
    // The browser already has the message it names: after 41 the stream goes on with 42. A header
    // that is no number is passed over, whereas a bad query value is an error.
    s.from = *last + 1;
    return s;
  }
  auto query = [&](const char* name) -> std::optional<unsigned long long> {
    auto it = r.query.find(name);
    if (it == r.query.end()) return std::nullopt;
    auto n = number(it->second);
    if (!n) throw Failure(std::string("?") + name + "=" + it->second + ": not a number", "", "USAGE");
    return n;
  };
  if (auto since = query("since")) s.from = *since;
  if (auto recent = query("recent")) s.recent = *recent;
  return s;
}

http::Response messages(Console& console, const Addressed& t, const http::Request& r) {
  // Taken before any other work, so a full console refuses at once. The shared_ptr lets go of the
  // slot if a call below throws.
  std::shared_ptr<void> slot = console.streams.take();
  if (!slot) {
    http::Response busy = http::error(503, "TOO_MANY_STREAMS",
                                      "every event stream of the console is taken",
                                      "Close another page's messages, or try again later.");
    busy.headers.emplace_back("Retry-After", "10");
    return busy;
  }
  const StreamStart start = streamStart(r);
  // Must come before the stream is opened: once a 200 response has begun, an error status can no
  // longer be sent.
  console.plant.controller(t.controller);  // a controller it names, or the error says why
  http::Response out;
  out.contentType = "text/event-stream";
  out.headers = {{"Cache-Control", "no-store"}};
  // The slot goes along with the stream, which is read after this function has returned.
  out.stream = holding(console.messages.open(t.controller, start), std::move(slot));
  return out;
}

http::Response controllerRequest(Console& console, const http::Request& r) {
  try {
    // The route handler has made sure that a slash and at least one more character follow the
    // prefix; the 1 skips that slash.
    Addressed t = target(r.path.substr(std::string(kControllers).size() + 1));
    // With something after messages/ the request falls through to the action check below and ends
    // as a 404.
    if (t.action == "messages" && t.rest.empty()) return messages(console, t, r);
    if (t.action.empty()) {
      // Answered from the snapshot without fetching the controller. The entry is a copy, so adding
      // "messages" leaves the plant's data alone.
      nlohmann::json doc = entryOf(console.plant.snapshot(), t.controller.brief());
      if (doc.is_null())
        throw Failure("no controller " + t.controller.brief() + " in the plant", "", "NOT_FOUND");
      // Parsed so that the status nests as JSON rather than as a quoted string.
      doc["messages"] = nlohmann::json::parse(console.messages.statusJson(t.controller));
      return jsonOk(doc);
    }
    if (t.action != "tree" && t.action != "objects" && t.action != "robots")
      throw Failure(t.action + ": not served (tree, objects/PATH, robots or messages)", "", "NOT_FOUND");
    if (t.action != "objects" && !t.rest.empty())
      throw Failure(r.path + ": nothing is served here", "", "NOT_FOUND");
    // Fetched only after the path checks, so a mistyped action costs no call. The _var releases
    // the reference on every way out, exceptions included.
    KelProv::Controller_var c = console.plant.controller(t.controller);
    if (t.action == "tree") return jsonOk(readTree(c, t.controller, console.limits));
    if (t.action == "robots") return jsonOk(readRobots(c, t.controller));
    return jsonOk(readObject(c, t.controller, t.rest));
  } catch (const Failure& f) {
    return failed(f);
  } catch (const CORBA::Exception& e) {
    return failed(describeFailure("read", e));
  }
}

}  // namespace

void addRoutes(http::Server& server, Console& console) {
  server.route("GET", kControllers, [&console](const http::Request& r) {
    if (r.path == kControllers || r.path == std::string(kControllers) + "/")
      return jsonOk(console.plant.snapshot());
    // Turns away a path such as /api/controllersX, which shares the prefix without lying below it.
    // The index is valid because the path equal to the prefix was answered above.
    if (r.path[std::string(kControllers).size()] != '/')
      return http::error(404, "NOT_FOUND", r.path + ": nothing is served here");
    return controllerRequest(console, r);
  });
  server.route("GET", "/api/", [](const http::Request& r) {
    return http::error(404, "NOT_FOUND", r.path + ": nothing is served here",
                       "The JSON face is under /api/controllers.");
  });
  server.route("GET", "/", [&console](const http::Request& r) {
    if (auto file = console.files.serve(r.path)) return *file;
    return http::error(404, "NOT_FOUND", r.path + ": no such page");
  });
}
