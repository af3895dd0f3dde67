// pelorusctl against a published simulator: names that are not UTF-8, the path forms, the attributes and
// name lists, typed values through execute, and the provider's failures as HRESULTs.
#include <nlohmann/json.hpp>

#include <fstream>

#include <KelProv.hh>

#include "client.h"

namespace e2e {
namespace {

// Naming ids are bytes: a name that is not UTF-8 (a gateway started with a name in
// another code page) is listed with replacement characters instead of ending the tool.
TEST_F(Client, JsonListingCarriesNamesThatAreNotUtf8) {
  // The running simulator's own reference is bound under a second name, so the odd entry answers
  // when it is listed.
  CORBA::Object_var controller = resolve(leafPath("Sim"));
  CORBA::Object_var object = root()->resolve_str(serverPath().c_str());
  CosNaming::NamingContext_var server = CosNaming::NamingContext::_narrow(object);
  ASSERT_FALSE(CORBA::is_nil(server));
  CosNaming::Name leaf;
  leaf.length(1);
  // E9 with no continuation bytes after it is not valid UTF-8; the listing shows that one byte as
  // U+FFFD.
  leaf[0].id = "Caf\xE9";
  leaf[0].kind = "Controller";
  server->bind(leaf, controller);

  ProcessResult r = ctl({"--json", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out)["result"];
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["name"], "Caf\uFFFD");
  EXPECT_EQ(doc[0]["state"], "answers");
  EXPECT_EQ(doc[1]["name"], "Sim");
}

TEST_F(Client, PathFormsReachTheController) {
  const std::string host = computerName();
  // The same controller by bare name, by HOST/NAME and by its full naming path.
  for (const std::string& path : {std::string("Sim"), host + "/Sim", leafPath("Sim")}) {
    ProcessResult r = ctl({"get", path, "name"});
    EXPECT_EQ(r.exitCode, 0) << path << r.err;
    EXPECT_EQ(r.out, "Simulator\n") << path;
  }
  // The first path is well formed but names nothing, so the error shows how it was expanded; the
  // second has three parts of the wrong kinds and is refused as a path.
  struct Bad {
    std::string path, err;
  } bad[] = {
      {"Nobody", "pelorusctl: no controller published as " + host + "/Nobody (" +
                     leafPath("Nobody") + ")\nhint: Run `pelorusctl list` to see the published "
                     "names; a gateway keeps its name only while it runs.\n"},
      {"kel.kel/b/c", "pelorusctl: not a controller path: kel.kel/b/c (expected "
                      "kel.kel/HOST.Server/NAME.Controller)\n"},
  };
  for (const Bad& b : bad) {
    ProcessResult r = ctl({"get", b.path, "name"});
    EXPECT_NE(r.exitCode, 0) << b.path;
    EXPECT_EQ(r.err, b.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Client, FindsTheNamingServiceAsEveryOrbProgramDoes) {
  std::string config = dir.write("omniORB.cfg", "InitRef = " + naming.initRef() + "\n");
  // The ways are an ORB option on the command line, the environment and a configuration file.
  // Words in `before` go between the program and its command.
  struct Way {
    std::vector<std::string> before, env;
  } ways[] = {
      {{"-ORBInitRef", naming.initRef()}, {"ORBInitRef"}},
      {{}, {}},  // the ORBInitRef variable
      {{}, {"ORBInitRef", "OMNIORB_CONFIG=" + config}},
  };
  for (const Way& w : ways) {
    std::vector<std::string> argv = {PELORUSCTL_EXE};
    argv.insert(argv.end(), w.before.begin(), w.before.end());
    argv.insert(argv.end(), {"get", "Sim", "name"});
    ProcessResult r = runProcess(argv, env(w.env));
    EXPECT_EQ(r.out, "Simulator\n") << r.err;
  }
}

TEST_F(Client, AttributesAndNameLists) {
  // The id starts as an empty VARIANT and is printed with its type, as "empty" or "bstr:cell 7",
  // while name and type are printed bare.
  struct Get {
    std::string attribute, out;
  } gets[] = {{"name", "Simulator\n"}, {"type", "1\n"},
              {"help", "Pelorus simulated controller\n"}, {"id", "empty\n"}};
  for (const Get& g : gets) EXPECT_EQ(ctl({"get", "Sim", g.attribute}).out, g.out);
  EXPECT_EQ(ctl({"set", "Sim", "id", "bstr:cell 7"}).exitCode, 0);
  EXPECT_EQ(ctl({"get", "Sim", "id"}).out, "bstr:cell 7\n");
  // Compared as text, so indentation and layout count as well as the values.
  EXPECT_EQ(ctl({"--json", "get", "Sim", "type"}).out,
            "{\n  \"ok\": true,\n  \"result\": {\n    \"type\": 1\n  }\n}\n");

  struct List {
    std::string kind, out;
  } lists[] = {
      {"extensions", "[bstr:Vision,Conveyor]\n"},
      {"files", "[bstr:main.prg,points.dat,sub.prg,tools.dat]\n"},
      {"robots", "[bstr:R1,R2]\n"},
      {"tasks", "[bstr:T_MAIN,T_SUB]\n"},
      {"variables", "[bstr:counter,speed,position,message,scratch]\n"},
      {"commands", "[bstr:home,reset,calibrate]\n"},
  };
  for (const List& l : lists) EXPECT_EQ(ctl({"names", "Sim", l.kind, "opt"}).out, l.out);
  // Without a provider the gateway refuses the call itself.
  EXPECT_EQ(ctl({"disconnect", "Sim"}).exitCode, 0);
  // E_FAIL brings the hint whether or not a provider is connected: the scripted GetRobotNames
  // failure further down prints the same text.
  ProcessResult r = ctl({"names", "Sim", "robots"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelorusctl: robots: E_FAIL (0x80004005)\n" "hint: If the controller is not connected, run `pelorusctl connect " + computerName() + "/Sim` first.\n");
}

TEST_F(Client, ConnectPassesItsNameAndOption) {
  // SetUp has already connected once; the reset drops that call, so the log below starts at the
  // Disconnect.
  ASSERT_EQ(ctl({"execute", "Sim", "sim.reset"}).exitCode, 0);
  ASSERT_EQ(ctl({"disconnect", "Sim"}).exitCode, 0);
  ProcessResult r = ctl({"connect", "Sim", "cell 1", "fast"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A comma inside an element is printed as "\," to tell it from the separator, so this is two
  // entries and not three.
  EXPECT_EQ(ctl({"execute", "Sim", "sim.calls"}).out,
            "[bstr:Disconnect(),Connect(\"cell 1\"\\, \"fast\")]\n");
}

// What another process writes to the registry counts at the running gateway's very next
// connect, however many connects it has resolved from what it read before: from one
// client connection (one thread of the gateway's) and from new ones.
TEST_F(Client, RegistryWritesOfAnotherProcessCountAtTheNextConnect) {
  CORBA::Object_var object = resolve(leafPath("Sim"));
  KelProv::Controller_var controller = KelProv::Controller::_narrow(object);
  // Uses the one reference throughout, while each ctl call is a new process with a connection of
  // its own. Only E_FAIL counts as the expected refusal; a different minor code fails the test,
  // and other exceptions escape.
  auto connects = [&] {
    try {
      controller->connect(L"cell", L"", KelProv::ControllerEvents::_nil());
      return true;
    } catch (const CORBA::BAD_OPERATION& e) {
      EXPECT_EQ(e.minor(), 0x80004005u);
      return false;
    }
  };
  // Wraps the arguments as "add KEY ... /f", where /f overwrites without asking. A failed ASSERT
  // leaves only this lambda, and the test goes on to its next line.
  auto write = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {PELORUS_REG_EXE, "add"});
    args.push_back("/f");
    ProcessResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  const std::string provider =
      "HKCR\\CLSID\\{2724B5FC-CA6C-4E74-9100-F621CA804CED}\\KEL Provider";
  // Connects several times first, so that the gateway has already resolved the provider before the
  // registry changes under it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(connects());
  write({provider, "/v", "Enabled", "/t", "REG_DWORD", "/d", "0"});
  EXPECT_FALSE(connects());
  EXPECT_EQ(ctl({"connect", "Sim"}).exitCode, 1);
  // A DWORD with all bits set turns the provider on again; the 0 written before turned it off.
  write({provider, "/v", "Enabled", "/t", "REG_DWORD", "/d", "0xFFFFFFFF"});
  EXPECT_TRUE(connects());
  EXPECT_EQ(ctl({"connect", "Sim"}).exitCode, 0);

  // The ProgID made to name another class, then the simulator's again.
  write({"HKCR\\Pelorus.Simulator\\CLSID", "/ve", "/d", "{0123ABCD-4567-89EF-FEDC-BA9876543210}"});
  EXPECT_FALSE(connects());
  // Registering the simulator's library again puts its own class back under the ProgID.
  ASSERT_EQ(run({PELORUS_REGSVR_EXE, PELORUS_SIMULATOR_LIB}).exitCode, 0);
  EXPECT_TRUE(connects());
}

TEST_F(Client, ExecuteCarriesEveryTypedValue) {
  // Most values come back as typed; the others come back in normal form. Day 0 of a DATE is
  // 1899-12-30, so date:2 is 1900-01-01; cy:-1.50 loses its last zero and bool:0 reads false. The
  // date before day 0 is stored as -1.25: the day is negative, but its fraction still counts
  // forward to 06:00.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"i4:42", "i4:42"},          {"i4:-2147483648", "i4:-2147483648"},
      {"i2:7", "i2:7"},            {"i1:-5", "i1:-5"},
      {"ui1:200", "ui1:200"},      {"ui2:65535", "ui2:65535"},
      {"ui4:4294967295", "ui4:4294967295"},
      {"r4:1.5", "r4:1.5"},        {"r8:-0.1", "r8:-0.1"},
      {"cy:12.3456", "cy:12.3456"}, {"cy:-1.50", "cy:-1.5"},
      {"date:2024-05-01T12:30:00", "date:2024-05-01T12:30:00"},
      {"date:1899-12-29T06:00:00", "date:1899-12-29T06:00:00"},
      {"date:2", "date:1900-01-01"},
      {"bstr:text with spaces", "bstr:text with spaces"},
      {"bstr:", "bstr:"},
      {"bstr:gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E", "bstr:gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"bool:true", "bool:true"},  {"bool:0", "bool:false"},
      {"error:0x80004005", "error:0x80004005"},
      {"empty", "empty"},          {"null", "null"},
      {"[r8:1,2.5,3]", "[r8:1,2.5,3]"},
      {"[bstr:a,b\\,c]", "[bstr:a,b\\,c]"},
      {"[i4:]", "[i4:]"},
      {"[bool:true,false]", "[bool:true,false]"},
  };
  for (const Case& c : cases) {
    ProcessResult r = ctl({"execute", "Sim", "echo", c.in});
    EXPECT_EQ(r.exitCode, 0) << c.in << ": " << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.in;
  }
  ProcessResult r = ctl({"execute", "Sim", "echo", "[i4:1,2]", "--json"});
  nlohmann::json doc = nlohmann::json::parse(r.out)["result"];
  EXPECT_EQ(doc["type"], "[i4]");
  EXPECT_EQ(doc["value"], nlohmann::json::array({1, 2}));
  // VT_ARRAY (0x2000) with VT_I4 (3).
  EXPECT_EQ(doc["vt"], 0x2003);
}

TEST_F(Client, ProviderFailuresArriveAsTheirHresult) {
  // Codes with a known name are printed as name and number, 0x80041234 as the number alone.
  struct Case {
    std::string script;
    std::vector<std::string> call;
    std::string err;
  } cases[] = {
      {"sim.fail Execute 0x80070057", {"execute", "Sim", "echo", "i4:1"},
       "pelorusctl: execute: E_INVALIDARG (0x80070057)\n"},
      {"sim.fail GetRobotNames 0x80004005", {"names", "Sim", "robots"},
       "pelorusctl: robots: E_FAIL (0x80004005)\n" "hint: If the controller is not connected, run `pelorusctl connect " + computerName() + "/Sim` first.\n"},
      {"sim.fail get_Name 0x80041234", {"get", "Sim", "name"},
       "pelorusctl: name: 0x80041234\n"},
      {"sim.fail put_Id 0x80020005", {"set", "Sim", "id", "i4:1"},
       "pelorusctl: id: DISP_E_TYPEMISMATCH (0x80020005)\n"},
  };
  for (const Case& c : cases) {
    // The script travels through execute too, so the failure set for Execute must be used up by
    // that row's own call; otherwise the next row's script would fail here.
    ASSERT_EQ(ctl({"execute", "Sim", c.script}).out, "empty\n");
    ProcessResult r = ctl(c.call);
    EXPECT_EQ(r.exitCode, 1) << c.script;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Client, BadValuesAreRefusedBeforeAnyCall) {
  // Empties the call log, so the last check sees only what this test sent.
  EXPECT_EQ(ctl({"execute", "Sim", "sim.reset"}).exitCode, 0);
  // Values just past a limit or malformed: i2 ends at 32767, ui1 runs from 0 to 255, and cy holds
  // four decimals, so the fifth in 1.23456 is refused and not rounded.
  struct Case {
    std::string value, err;
  } cases[] = {
      {"i2:40000", "not a valid i2 value: 40000"},
      {"i4:4x", "not a valid i4 value: 4x"},
      {"ui1:256", "not a valid ui1 value: 256"},
      {"ui1:-1", "not a valid ui1 value: -1"},
      {"r8:", "not a valid r8 value: "},
      {"cy:1.23456", "not a valid cy value: 1.23456"},
      {"date:2024-13-01", "not a valid date value: 2024-13-01"},
      {"bool:maybe", "not a valid bool value: maybe"},
      {"i4", "missing value: i4 (write TYPE:VALUE)"},
      {"int:1", "unknown type: int"},
      {"[i4:1,2", "not a valid array: [i4:1,2 (write [TYPE:a,b])"},
      {"[i4:1]x", "not a valid array: [i4:1]x (write [TYPE:a,b])"},
      {"[empty:]", "no arrays of empty"},
      {"empty:x", "not a valid empty value: x"},
  };
  for (const Case& c : cases) {
    ProcessResult r = ctl({"execute", "Sim", "echo", c.value});
    EXPECT_NE(r.exitCode, 0) << c.value;
    EXPECT_EQ(r.err, "pelorusctl: " + c.err + "\n");
  }
  // An empty log shows that no echo reached the provider: the values were refused in pelorusctl
  // itself. The sim. commands do not appear in the log.
  EXPECT_EQ(ctl({"execute", "Sim", "sim.calls"}).out, "[bstr:]\n");
}

}  // namespace
}  // namespace e2e
