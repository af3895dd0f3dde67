#include "tools/common/tool.h"

#include <iostream>

namespace tool {
namespace {

// Names from a naming service or a registry are bytes, not necessarily UTF-8: what is not
// is replaced rather than failing the output.
std::string dump(const nlohmann::json& doc, bool oneLine) {
  return doc.dump(oneLine ? -1 : 2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"ok": OK, "KEY": VALUE, ...} from values already dumped, written out so that "ok"
// comes first.
void printEnvelope(bool ok, const std::vector<std::pair<const char*, std::string>>& members,
                   bool oneLine) {
  std::string out = oneLine ? "{\"ok\":" : "{\n  \"ok\": ";
  out += ok ? "true" : "false";
  for (const auto& [key, value] : members) {
    out += oneLine ? ",\"" : ",\n  \"";
    out += key;
    out += oneLine ? "\":" : "\": ";
    for (char c : value) {
      out += c;
      if (c == '\n') out += "  ";  // nested one level deeper
    }
  }
  out += oneLine ? "}" : "\n}";
  std::cout << out << '\n';
  std::cout.flush();
}

// Once a record was printed the output is a stream: a failure that ends it keeps to one
// line too.
bool streaming = false;

}  // namespace

const char* version() { return PELORUS_VERSION; }

bool jsonRequested(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

bool jsonRequested(int argc, char** argv) {
  return jsonRequested(std::vector<std::string>(argv + 1, argv + argc));
}

void printResult(const nlohmann::json& value, bool record) {
  streaming = streaming || record;
  printEnvelope(true, {{"result", dump(value, record)}}, record);
}

int report(const std::string& tool, bool json, const Problem& problem, int status,
           const nlohmann::json* partial) {
  if (json) {
    nlohmann::ordered_json error = {
        {"message", problem.message}, {"hint", nullptr}, {"code", problem.code}};
    if (!problem.hint.empty()) error["hint"] = problem.hint;
    std::vector<std::pair<const char*, std::string>> members = {
        {"error", error.dump(streaming ? -1 : 2, ' ', false,
                             nlohmann::json::error_handler_t::replace)}};
    if (partial) members.emplace_back("result", dump(*partial, streaming));
    printEnvelope(false, members, streaming);
  } else {
    std::cerr << tool << ": " << problem.message << '\n';
    if (!problem.hint.empty()) std::cerr << "hint: " << problem.hint << '\n';
  }
  return status;
}

}  // namespace tool
