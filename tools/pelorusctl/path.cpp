/*
 * Converts between written controller or object paths, their structured form, and a CosNaming
 * name. Parsing works in layers: leading sites are peeled off the text first, parsePath then picks
 * a form by the number of components left, and parseObjectPath cuts off the controller part, hands
 * it to parsePath and reads the rest as kind/name pairs. Escapes have to stay in the text until
 * the final split, because undoing them early would turn an escaped '/' into a separator. Text
 * that fits no form ends in std::invalid_argument.
 */
#include "path.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "publication/naming_path.h"

namespace {

struct Component {
  std::string id, kind;
};

// Splits at unescaped '/', then each part at its last unescaped '.' when withKind.
std::vector<Component> split(std::string_view text, bool withKind) {
  // Starting with one component means empty text gives one empty component and "a/" gives two, so
  // callers can read element 0 without a check.
  std::vector<Component> parts(1);
  std::string* field = &parts.back().id;
  size_t dotAt = std::string::npos;  // position of the last unescaped '.' in the id
  auto finish = [&] {
    Component& c = parts.back();
    if (withKind && dotAt != std::string::npos) {
      c.kind = c.id.substr(dotAt + 1);
      c.id.resize(dotAt);
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\\') {
      if (++i == text.size()) throw std::invalid_argument("trailing backslash");
      *field += text[i];
    } else if (ch == '/') {
      finish();
      parts.emplace_back();
      // emplace_back may move the vector's elements, so the pointer has to be taken again.
      field = &parts.back().id;
      dotAt = std::string::npos;
    } else {
      // An offset into the unescaped id, not into the input: "a\.b.Server" ends up with 3, giving
      // id "a.b" and kind "Server".
      if (ch == '.') dotAt = field->size();
      *field += ch;
    }
  }
  finish();
  return parts;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '/' || ch == '.' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// Takes the leading SITE.Site components off text (each followed by more), escapes kept
// in what is left.
std::vector<std::string> peelSites(std::string_view& text) {
  std::vector<std::string> sites;
  for (;;) {
    size_t slash = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '/') {
        slash = i;
        break;
      }
    }
    // A site must have something after it, so "site1.Site" alone stays in text and is read as a
    // controller name.
    if (slash == std::string_view::npos || slash + 1 == text.size()) return sites;
    std::vector<Component> head = split(text.substr(0, slash), true);
    if (head[0].kind != kSiteKind || head[0].id.empty()) return sites;
    sites.push_back(head[0].id);
    text.remove_prefix(slash + 1);
  }
}

}  // namespace

CosNaming::Name ControllerPath::toName() const {
  CosNaming::Name leaf = naming::controllerPath(host.c_str(), name.c_str());
  CosNaming::Name path;
  // The length is set first because indexing a CORBA sequence does not grow it.
  path.length(static_cast<CORBA::ULong>(sites.size()) + leaf.length());
  CORBA::ULong i = 0;
  for (const std::string& site : sites) {
    path[i].id = site.c_str();
    path[i++].kind = kSiteKind;
  }
  for (CORBA::ULong k = 0; k < leaf.length(); ++k) path[i++] = leaf[k];
  return path;
}

std::string ControllerPath::sitePrefix() const {
  std::string prefix;
  for (const std::string& site : sites) prefix += escape(site) + "." + kSiteKind + "/";
  return prefix;
}

std::string siteText(const std::vector<std::string>& sites) {
  std::string text;
  for (const std::string& s : sites) text += (text.empty() ? "" : "/") + s;
  return text;
}

std::string ControllerPath::site() const { return siteText(sites); }

std::string ControllerPath::full() const {
  return sitePrefix() + "kel.kel/" + escape(host) + ".Server/" + escape(name) + ".Controller";
}

ControllerPath parsePath(std::string_view written, const std::string& thisHost) {
  auto bad = [&](const char* why) {
    return std::invalid_argument("not a controller path: " + std::string(written) + " (" + why +
                                 ")");
  };
  std::string_view text = written;
  std::vector<std::string> sites = peelSites(text);
  // Components are counted with their dots left in, so in the short forms "Cell.1" is a whole
  // name.
  std::vector<Component> plain = split(text, false);
  ControllerPath path;
  if (plain.size() == 1) {
    path = {thisHost, plain[0].id, {}};
  } else if (plain.size() == 2) {
    path = {plain[0].id, plain[1].id, {}};
  } else if (plain.size() == 3) {
    std::vector<Component> full = split(text, true);
    if (full[0].id != naming::kRootId || full[0].kind != naming::kRootKind ||
        full[1].kind != naming::kServerKind || full[2].kind != naming::kControllerKind)
      throw bad("expected kel.kel/HOST.Server/NAME.Controller");
    path = {full[1].id, full[2].id, {}};
  } else {
    throw bad("too many components");
  }
  if (path.host.empty() || path.name.empty()) throw bad("empty component");
  // Set last, since each brace assignment above leaves sites empty.
  path.sites = std::move(sites);
  return path;
}

const char* kindName(Kind kind) {
  // Indexed by the enum's value, so the order must match Kind; parseObjectPath also matches
  // written kinds against these words.
  static const char* const names[] = {"controller", "extension", "file", "robot",
                                      "task", "variable", "command"};
  return names[static_cast<int>(kind)];
}

const char* pluralName(Kind kind) {
  static const char* const names[] = {"controllers", "extensions", "files", "robots",
                                      "tasks", "variables", "commands"};
  return names[static_cast<int>(kind)];
}

ObjectPath parseObjectPath(std::string_view written, const std::string& thisHost) {
  std::string_view text = written;
  const std::vector<std::string> sites = peelSites(text);
  // Split at unescaped '/', keeping the escapes for the controller's own parse.
  std::vector<std::string_view> raw;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '/') {
      raw.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  raw.push_back(text.substr(start));

  // Outside the kel.kel form the parity of the count decides: Cell1/robot/R1 has 3 parts, so the
  // controller takes 1; PC/Cell1/robot/R1 has 4, so it takes 2.
  size_t head = raw[0] == "kel.kel" ? std::min<size_t>(3, raw.size()) : 2 - raw.size() % 2;
  if (raw.size() < head) head = raw.size();
  ObjectPath path;
  // The pieces are views into text, so pointer arithmetic gives the end of the controller part
  // with its escapes intact; for Cell1/robot/R1 it is 5.
  size_t headEnd = raw[head - 1].data() + raw[head - 1].size() - text.data();
  path.controller = parsePath(text.substr(0, headEnd), thisHost);
  path.controller.sites = sites;
  // Only the kel.kel form can leave an odd rest, as when a kind follows without a name.
  if ((raw.size() - head) % 2)
    throw std::invalid_argument("not an object path: " + std::string(written) +
                                " (write CONTROLLER/KIND/NAME...)");
  for (size_t i = head; i < raw.size(); i += 2) {
    // Controller stands for "no match" and is left out of the list, so the word "controller" is
    // refused as a kind.
    Kind kind = Kind::Controller;
    for (Kind k : {Kind::Extension, Kind::File, Kind::Robot, Kind::Task, Kind::Variable,
                   Kind::Command})
      if (raw[i] == kindName(k)) kind = k;
    if (kind == Kind::Controller)
      throw std::invalid_argument(
          "not an object path: " + std::string(written) + " (" + std::string(raw[i]) +
          " is not a kind: extension, file, robot, task, variable or command)");
    std::string name = split(raw[i + 1], false)[0].id;  // the escapes undone
    if (name.empty())
      throw std::invalid_argument("not an object path: " + std::string(written) + " (empty name)");
    path.steps.push_back({kind, std::move(name)});
  }
  return path;
}

std::string thisComputer() { return naming::computerName(); }
