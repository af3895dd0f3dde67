// The tokenising rule, the option table and the argument rule of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/command_line.h"

namespace {

// What the three steps of one parse gave. The tokens are copied into strings because the buffer
// and the pointer table are locals of parse().
struct Parsed {
  TokenTable table;
  std::vector<std::string> tokens;
  OptionScan scan;
  bool valid;
};

// The order is fixed: scanOptions needs the token count, and argumentsValid needs the last option
// index as well as the overflow mark. The null entry after the last token is checked here, so each
// line parsed through this helper tests it.
Parsed parse(const std::string& line) {
  char buffer[kLineBufferSize];
  char* tokens[kArgTableSize];
  Parsed p{tokenize(line.c_str(), buffer, tokens), {}, {}, false};
  for (int i = 0; i < p.table.count; ++i) p.tokens.emplace_back(tokens[i]);
  EXPECT_EQ(tokens[p.table.count], nullptr);
  p.scan = scanOptions(tokens, p.table.count);
  p.valid = argumentsValid(tokens, p.table.count, p.scan.lastOptionIndex, p.table.overflow);
  return p;
}

// count includes the program path at index 0. An index of 0 for the last option or the action
// therefore means that there was none.
struct OptionCase {
  const char* line;
  int count;
  int lastOptionIndex;
  int force;
  long logMode;  // -1: not set
  Action action;
  int actionIndex;
  bool valid;  // the argument rule of a run
};

TEST(CommandLine, OptionsAndArgumentRule) {
  // In the rows a run accepts, exactly two tokens follow the last option: count 6 with option
  // index 3 leaves the tokens 4 and 5. A quoted path with a space is split in two, which breaks
  // the rule (4 tokens, index 0) until an option after it moves the index (5 tokens, index 2).
  // /Force is matched in any case, /L: only with a capital L.
  const OptionCase cases[] = {
      {"pelorus", 1, 0, 0, -1, Action::none, 0, false},
      {"/opt/pelorus NAME Kel.Prov", 3, 0, 0, -1, Action::none, 0, true},
      {"pelorus /Force NAME Kel.Prov", 4, 1, 1, -1, Action::none, 0, true},
      {"pelorus NAME /Force Kel.Prov", 4, 2, 1, -1, Action::none, 0, false},
      {"pelorus -ORBendPoint giop:tcp::5000 /L:3 NAME Kel.Prov", 6, 3, 0, 3, Action::none, 0, true},
      {"pelorus /l:3 NAME Kel.Prov", 4, 0, 0, -1, Action::none, 0, false},
      {"pelorus /force NAME Kel.Prov", 4, 1, 1, -1, Action::none, 0, true},
      {"pelorus /L:9 NAME Kel.Prov", 4, 1, 0, 9, Action::none, 0, true},
      {"pelorus /L:x NAME Kel.Prov", 4, 0, 0, -1, Action::none, 0, false},
      {"pelorus /L: NAME Kel.Prov", 4, 0, 0, -1, Action::none, 0, false},
      {"pelorus /L:0abc NAME Kel.Prov", 4, 1, 0, 0, Action::none, 0, true},
      {"pelorus /L:99999999999 NAME Kel.Prov", 4, 1, 0, 0xFFFFFFFF, Action::none, 0, true},
      {"\"/opt/my dir/pelorus\" NAME Kel.Prov", 4, 0, 0, -1, Action::none, 0, false},
      {"\"/opt/my dir/pelorus\" /L:0 NAME Kel.Prov", 5, 2, 0, 0, Action::none, 0, true},
      {"pelorus /UnregName", 2, 0, 0, -1, Action::unregName, 1, false},
      {"pelorus /Force /UNREGNAME NAME", 4, 1, 1, -1, Action::unregName, 2, false},
      {"pelorus NAME Kel.Prov /regserver", 4, 0, 0, -1, Action::regServer, 3, false},
      {"pelorus /L:4 /Service /L:0", 4, 1, 0, 4, Action::service, 2, false},
      {"pelorus /UnregServer /RegServer", 3, 0, 0, -1, Action::unregServer, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Parsed p = parse(c.line);
    EXPECT_FALSE(p.table.overflow);
    EXPECT_EQ(p.table.count, c.count);
    EXPECT_EQ(p.scan.lastOptionIndex, c.lastOptionIndex);
    EXPECT_EQ(p.scan.forceFlag, c.force);
    // Unset is mapped to -1 to keep it apart from a real 0, which /L:0abc gives because the digits
    // before the letters count. A number too large for the field ends up as 0xFFFFFFFF, not as a
    // refusal.
    EXPECT_EQ(p.scan.logMode ? static_cast<long>(*p.scan.logMode) : -1, c.logMode);
    // The scan ends at the first action: in "/L:4 /Service /L:0" the log mode stays 4, and
    // /UnregServer wins over the /RegServer behind it.
    EXPECT_EQ(p.scan.action, c.action);
    EXPECT_EQ(p.scan.actionIndex, c.actionIndex);
    if (c.action == Action::none) {  // an action runs no rule
      EXPECT_EQ(p.valid, c.valid);
    }
  }
}

TEST(CommandLine, SeparatorsAreRunsOfSpacesOnly) {
  // Tabs and quote marks are ordinary bytes here, so a tab stays inside its token and a quoted
  // pair of words becomes two. Spaces at either end make no empty tokens.
  Parsed p = parse("   pelorus  a\tb   \"c d\"  ");
  EXPECT_EQ(p.tokens, (std::vector<std::string>{"pelorus", "a\tb", "\"c", "d\""}));
  // A line without tokens lacks even the program path, so the later steps have to cope with a
  // count of 0.
  EXPECT_EQ(parse("").table.count, 0);
  EXPECT_EQ(parse("    ").table.count, 0);
}

// N tokens "pelorus t1 t2 ..." as one line.
std::string lineOf(int tokens) {
  // The program name is one of the tokens: lineOf(3) gives "pelorus t1 t2", and the last token of
  // lineOf(19) is t18.
  std::string line = "pelorus";
  for (int i = 1; i < tokens; ++i) line += " t" + std::to_string(i);
  return line;
}

TEST(CommandLine, TableHoldsNineteenTokensAndTheEndMark) {
  Parsed full = parse(lineOf(19));
  EXPECT_EQ(full.table.count, 19);
  EXPECT_FALSE(full.table.overflow);

  // 20 is the first count that does not fit. The first 19 tokens are kept, up to t18 at index 18,
  // and the overflow mark reports that something was left out.
  for (int n : {20, 21, 40}) {
    SCOPED_TRACE(n);
    Parsed over = parse(lineOf(n));
    EXPECT_EQ(over.table.count, 19);
    EXPECT_TRUE(over.table.overflow);
    EXPECT_EQ(over.tokens.back(), "t18");
    EXPECT_FALSE(over.valid);
  }
}

TEST(CommandLine, TooManyTokensAreRefusedEvenWhenTheRuleWouldHold) {
  // 17 ORB tokens, "/Force", name, ProgID: 20 tokens. Options that fit still count.
  std::string line = lineOf(17) + " /Force NAME Kel.Prov";
  Parsed p = parse(line);
  EXPECT_TRUE(p.table.overflow);
  EXPECT_EQ(p.scan.forceFlag, 1);
  // lineOf(17) fills the indexes 0 to 16, so /Force sits at 17 and NAME at 18, the last free
  // place. Kel.Prov would be the 20th token and is dropped.
  EXPECT_EQ(p.scan.lastOptionIndex, 17);
  EXPECT_FALSE(p.valid);
}

TEST(CommandLine, LineBufferHoldsFiveHundredElevenBytes) {
  // "pelorus NAME " and a ProgID padded to an exact total length.
  auto lineOfLength = [](std::size_t length) {
    std::string line = "pelorus NAME ";
    return line + std::string(length - line.size(), 'p');
  };
  Parsed fits = parse(lineOfLength(511));
  EXPECT_FALSE(fits.table.overflow);
  ASSERT_EQ(fits.table.count, 3);
  // 13 is the length of "pelorus NAME ", and also of "pelorus /L:0 " in the last part of this
  // test.
  EXPECT_EQ(fits.tokens[2].size(), 511u - 13u);
  EXPECT_FALSE(fits.valid);  // the line fits whole, a ProgID of 498 bytes not its field

  // The overflow mark also stands for a line that is too long: at 512 a single byte is over,
  // though the table has plenty of room.
  for (std::size_t length : {512u, 513u, 4096u}) {
    SCOPED_TRACE(length);
    Parsed cut = parse(lineOfLength(length));
    EXPECT_TRUE(cut.table.overflow);
    // The ProgID no longer fits whole, so it is dropped rather than cut.
    EXPECT_EQ(cut.tokens, (std::vector<std::string>{"pelorus", "NAME"}));
    EXPECT_FALSE(cut.valid);
  }

  // A token that ends exactly at the cut is whole and stays.
  std::string line = "pelorus /L:0 " + std::string(511 - 13, 'n') + " more";
  // The last n is byte 511, and the cut falls on the space after it. Only "more" is lost, but the
  // mark is still set, because the line was not read whole.
  Parsed boundary = parse(line);
  EXPECT_TRUE(boundary.table.overflow);
  ASSERT_EQ(boundary.table.count, 3);
  EXPECT_EQ(boundary.tokens[2].size(), 511u - 13u);
  EXPECT_EQ(boundary.scan.logMode, 0u);
}

TEST(CommandLine, NameAndProgIdLongerThanTheirFieldsAreRefused) {
  // 255 bytes is the longest that either field takes. The longest line here has 273 bytes, well
  // below the line limit, so the field alone decides.
  const std::string fits(255, 'n'), over(256, 'n');
  EXPECT_TRUE(parse("pelorus " + fits + " Kel.Prov").valid);
  EXPECT_TRUE(parse("pelorus NAME " + fits).valid);
  EXPECT_FALSE(parse("pelorus " + over + " Kel.Prov").valid);
  EXPECT_FALSE(parse("pelorus NAME " + over).valid);
}

// The one parse of the entry: what an action and a run take from it.
TEST(CommandLine, ParsedOnceForTheActionAndTheRun) {
  struct Case {
    const char* line;
    const char* actionArgument;  // with an action
    int force;
    bool runValid;     // without an action
    const char* name;  // of a valid run
    const char* progId;
  } cases[] = {
      {"pelorus /Force /UnregName NAME", "NAME", 1, false, nullptr, nullptr},
      {"pelorus /UnregName NAME /Force", "NAME", 0, false, nullptr, nullptr},
      {"pelorus /UnregName", nullptr, 0, false, nullptr, nullptr},
      {"pelorus -ORBendPoint giop:tcp::0 /Force NAME Kel.Prov", nullptr, 1, true, "NAME",
       "Kel.Prov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandLine line;
    line.parse(c.line);
    EXPECT_EQ(line.info, InfoRequest::none);
    // "/UnregName NAME /Force" expects 0: an option behind the action is not read.
    EXPECT_EQ(line.options.forceFlag, c.force);
    if (line.options.action != Action::none) {
      // EXPECT_STREQ takes two null pointers as equal, which is how the bare /UnregName row passes
      // with no argument. The run's rule does not matter for an action, so the loop moves on.
      EXPECT_STREQ(line.actionArgument(), c.actionArgument);
      continue;
    }
    EXPECT_EQ(line.runValid(), c.runValid);
    if (c.runValid) {
      EXPECT_STREQ(line.controllerName(), c.name);
      EXPECT_STREQ(line.progId(), c.progId);
      EXPECT_STREQ(line.args.entries[0], "pelorus");  // the ORB's table, program path first
      EXPECT_EQ(line.args.entries[line.args.count], nullptr);
    }
  }
  CommandLine help;
  // As the only argument, --help becomes an information request, which is kept apart from the
  // options and actions.
  help.parse("pelorus --help");
  EXPECT_EQ(help.info, InfoRequest::help);
}

}  // namespace
