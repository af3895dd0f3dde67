// pelorus-reg: the registry from the shell, with reg's commands and options.
#include <strings.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "host/app_id.h"
#include "key.h"
#include "tools/common/tool_cli.h"

namespace {

// Binds the options to `choice` by reference, also in the callback, so the struct must live until
// parsing is done.
void addValueChoice(CLI::App& command, ValueChoice& choice, const char* what) {
  CLI::Option* named = command.add_option("-v", choice.name, std::string("the value to ") + what);
  CLI::Option* byDefault = command.add_flag("--ve", choice.defaultValue, "the default value");
  named->excludes(byDefault);
  // An empty name is possible after /v, so `named` records that the option was given and the name
  // alone need not tell.
  named->each([&choice](const std::string&) { choice.named = true; });
}

bool isOneOf(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return strcasecmp(name.c_str(), n) == 0; });
}

// The arguments as CLI11 is to see them (in reverse order, as it takes them). Every
// argument that starts with "/" would pass for an option, absolute paths too; so only
// our own options stay where they are, and any other such argument (which can only be
// a KEY or FILE) moves behind "--".
std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> ordered, positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Rewritten before the checks below, which would otherwise take "/?" for a positional
    // argument.
    if (arg == "/?") arg = "--help";
    bool slash = arg.size() > 1 && arg[0] == '/';
    bool dash = arg.size() > 1 && arg[0] == '-';
    // The name ends at a colon: "/v:Path" gives "v". Without one, find returns npos and the count
    // still covers the rest of the argument.
    std::string name = slash || dash ? arg.substr(1, arg.find(':') - 1) : "";
    // Only the form without a colon takes its value from the next argument; "/v:Path" carries it
    // along.
    bool takesValue =
        (slash || dash) && arg.find(':') == std::string::npos && isOneOf(name, {"v", "t", "d"});
    if (slash && !takesValue &&
        !isOneOf(name, {"v", "t", "d", "ve", "va", "s", "f", "y", "h", "help"})) {
      positional.push_back(arg);
      continue;
    }
    ordered.push_back(arg);
    // The value is copied without a look at its first character, so that in "/d /usr/lib" the path
    // stays with its option and does not move behind "--".
    if (takesValue && i + 1 < argc) ordered.push_back(argv[++i]);
  }
  if (!positional.empty()) {
    // CLI11 reads nothing after "--" as an option. "export HKLM\A /tmp/a.reg /y" is thus ordered
    // as "export HKLM\A /y -- /tmp/a.reg".
    ordered.push_back("--");
    ordered.insert(ordered.end(), positional.begin(), positional.end());
  }
  std::reverse(ordered.begin(), ordered.end());
  return ordered;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kName = "pelorus-reg";
  std::vector<std::string> args = arguments(argc, argv);
  // Looked up before parsing, because parseFailed needs to know the output form even when the
  // command line is rejected.
  bool json = tool::jsonRequested(argc, argv);
  CLI::App app{"The Pelorus registry from the shell.\n"
               "Exit status: 0 done, 1 failed, 2 usage error.",
               kName};
  tool::setUp(app);
  // Subcommands inherit this setting and the option defaults when they are added, so both must
  // stand before the first add_subcommand.
  app.allow_windows_style_options();
  app.option_defaults()->ignore_case();
  // Exactly one subcommand, so the branches after parsing can test them one by one without a case
  // for none or several.
  app.require_subcommand(1);

  QueryArgs query;
  CLI::App* queryCommand = app.add_subcommand("query", "show a key's values and subkeys");
  queryCommand->ignore_case();
  queryCommand->add_option("KEY", query.key, "HKLM\\..., HKCR\\... or HKCU\\...")->required();
  addValueChoice(*queryCommand, query.value, "show");
  queryCommand->add_flag("-s", query.recursive, "the whole subtree");

  AddArgs add;
  CLI::App* addCommand = app.add_subcommand("add", "create a key, set a value");
  addCommand->ignore_case();
  addCommand->add_option("KEY", add.key, "the key, created with missing parents")->required();
  addValueChoice(*addCommand, add.value, "set");
  // The type has a default, so its text cannot show whether /t was given; `typed` does. In the
  // same way `hasData` tells an empty /d from a missing one.
  addCommand
      ->add_option("-t", add.type,
                   "REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, "
                   "REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE")
      ->each([&add](const std::string&) { add.typed = true; });
  addCommand->add_option("-d", add.data, "the data; strings of REG_MULTI_SZ separated by \\0")
      ->each([&add](const std::string&) { add.hasData = true; });
  addCommand->add_flag("-f")->description("accepted; pelorus-reg never asks before overwriting");

  DeleteArgs remove;
  CLI::App* deleteCommand =
      app.add_subcommand("delete", "delete a key with its subtree, or values");
  deleteCommand->ignore_case();
  deleteCommand->add_option("KEY", remove.key, "the key")->required();
  addValueChoice(*deleteCommand, remove.value, "delete");
  // excludes looks its options up by name, so addValueChoice must have added them already.
  // Together with the exclusion made there, at most one of /v, /ve and /va gets through.
  deleteCommand->add_flag("--va", remove.allValues, "all values of the key")
      ->excludes("-v")
      ->excludes("--ve");
  deleteCommand->add_flag("-f")->description("accepted; pelorus-reg never asks before deleting");

  ExportArgs exportArgs;
  CLI::App* exportCommand = app.add_subcommand("export", "write a key and its subtree to a file");
  exportCommand->ignore_case();
  exportCommand->add_option("KEY", exportArgs.key, "the key")->required();
  exportCommand->add_option("FILE", exportArgs.file, "the registry file to write")->required();
  exportCommand->add_flag("-y")->description("accepted; an existing file is always replaced");

  ImportArgs import;
  CLI::App* importCommand = app.add_subcommand("import", "apply a registry file");
  importCommand->ignore_case();
  importCommand->add_option("FILE", import.file, "the registry file to read")->required();

  CLI::App* appIdCommand =
      app.add_subcommand("appid", "print the key of pelorus's AppID, as add takes it");
  tool::addJsonFlag(app, json);

  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    return tool::parseFailed(app, e, json);
  }
  try {
    // Stays null for the commands that change the registry or write a file, and is printed as such
    // with --json. Without --json, runQuery has already printed what it found and its result is
    // not used.
    nlohmann::json result = nullptr;
    if (*queryCommand) {
      result = runQuery(query, json);
    } else if (*appIdCommand) {
      result = std::string("HKCR\\AppID\\") + kAppIdKey;
      if (!json) std::cout << result.get<std::string>() << "\n";
    } else {
      if (*addCommand) runAdd(add);
      if (*deleteCommand) runDelete(remove);
      if (*exportCommand) runExport(exportArgs);
      if (*importCommand) runImport(import);
      // The commands throw on failure, so reaching this line means that the chosen one returned
      // normally.
      if (!json) std::cout << "The operation completed successfully.\n";
    }
    if (json) tool::printResult(result);
    return 0;
  } catch (const ToolError& e) {
    return tool::report(kName, json, {e.what(), e.code});
  } catch (const std::exception& e) {
    return tool::report(kName, json, {e.what()});
  }
}
