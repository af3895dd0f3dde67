#include "path.h"

#include <stdexcept>
#include <vector>

#include "publication/naming_path.h"

namespace {

struct Component {
  std::string id, kind;
};

// Splits at unescaped '/', then each part at its last unescaped '.' when withKind.
std::vector<Component> split(std::string_view text, bool withKind) {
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
      field = &parts.back().id;
      dotAt = std::string::npos;
    } else {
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

}  // namespace

CosNaming::Name ControllerPath::toName() const {
  return naming::controllerPath(host.c_str(), name.c_str());
}

std::string ControllerPath::full() const {
  return "kel.kel/" + escape(host) + ".Server/" + escape(name) + ".Controller";
}

ControllerPath parsePath(std::string_view text, const std::string& thisHost) {
  auto bad = [&](const char* why) {
    return std::invalid_argument("not a controller path: " + std::string(text) + " (" + why + ")");
  };
  std::vector<Component> plain = split(text, false);
  ControllerPath path;
  if (plain.size() == 1) {
    path = {thisHost, plain[0].id};
  } else if (plain.size() == 2) {
    path = {plain[0].id, plain[1].id};
  } else if (plain.size() == 3) {
    std::vector<Component> full = split(text, true);
    if (full[0].id != naming::kRootId || full[0].kind != naming::kRootKind ||
        full[1].kind != naming::kServerKind || full[2].kind != naming::kControllerKind)
      throw bad("expected kel.kel/HOST.Server/NAME.Controller");
    path = {full[1].id, full[2].id};
  } else {
    throw bad("too many components");
  }
  if (path.host.empty() || path.name.empty()) throw bad("empty component");
  return path;
}

std::string thisComputer() { return naming::computerName(); }
