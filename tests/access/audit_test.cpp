// The audit trail's lines, its bound and its rotation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "access/audit.h"
#include "tests/support/temp_dir.h"

namespace {

// Parses each line on its own, and parse throws on anything but one complete JSON value, so a
// record broken across two lines fails the test instead of just raising the count.
std::vector<nlohmann::json> linesOf(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(AuditLog, OneJsonLinePerRecord) {
  pelorus_test::TempDir dir;
  std::string error;
  auto log = AuditLog::open(dir.file("audit.log"), 0, error);
  ASSERT_TRUE(log) << error;
  // The subject holds a quote and a newline, the characters that would end the JSON string or the
  // line early if written raw.
  Caller caller{"127.0.0.2", "/CN=line \"1\"\n"};
  log->write({caller, "Cell1", "robot/R1", "move", "1, [r8:10,20]", "S_OK"});
  log->write({Caller{"::1", ""}, "Cell1", "file/a.txt", "deleteFile", "\"\"", "NO_PERMISSION"});

  auto lines = linesOf(pelorus_test::readFile(dir.file("audit.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["identity"], "/CN=line \"1\"\n");  // escaped, read back whole
  EXPECT_EQ(lines[0]["address"], "127.0.0.2");
  EXPECT_EQ(lines[0]["controller"], "Cell1");
  EXPECT_EQ(lines[0]["path"], "robot/R1");
  EXPECT_EQ(lines[0]["operation"], "move");
  EXPECT_EQ(lines[0]["arguments"], "1, [r8:10,20]");
  EXPECT_EQ(lines[0]["result"], "S_OK");
  // The second caller has no subject, so its address stands in as the identity.
  EXPECT_EQ(lines[1]["identity"], "::1");
  EXPECT_EQ(lines[1]["result"], "NO_PERMISSION");
  // 2026-12-19T02:49:46.123Z
  std::string time = lines[0]["time"];
  // Date 10, T 1, clock 8 puts the dot at index 19; three digits and the Z make 24. Asserted first
  // because the next line indexes into the string.
  ASSERT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time[19], '.');
  EXPECT_EQ(time.back(), 'Z');
}

TEST(AuditLog, PastItsLimitTheFileMovesToOneRotation) {
  pelorus_test::TempDir dir;
  std::string error;
  const std::string file = dir.file("audit.log");
  // Measured on the same record the loop writes. The extra half line lets three records fit and a
  // fourth not, without hitting the limit exactly.
  const std::size_t one = AuditLog::line({Caller{"127.0.0.1", ""}, "C", "", "connect", "", "S_OK"}).size();
  auto log = AuditLog::open(file, 3 * one + one / 2, error);
  ASSERT_TRUE(log) << error;
  // Writes 4, 7 and 10 each find the file full. The last moves records 7 to 9 over the earlier
  // rotation and starts the file again with record 10.
  for (int i = 0; i < 10; ++i) log->write({Caller{"127.0.0.1", ""}, "C", "", "connect", "", "S_OK"});
  // 10 lines, 3 a file: the last file holds 1, its rotation 3, and what came before is gone.
  EXPECT_EQ(linesOf(pelorus_test::readFile(file)).size(), 1u);
  EXPECT_EQ(linesOf(pelorus_test::readFile(file + ".1")).size(), 3u);

  // A missing parent directory is an error, not something open creates.
  EXPECT_FALSE(AuditLog::open(dir.file("no/such/dir/audit.log"), 0, error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(ArgumentSummary, StopsAtItsBound) {
  ArgumentSummary small;
  small.add("1");
  small.add("[r8:10,20]");
  EXPECT_EQ(small.text(), "1, [r8:10,20]");
  EXPECT_FALSE(small.full());

  ArgumentSummary large;
  large.add(std::string(1000, 'x'));
  large.add("never shown");
  EXPECT_TRUE(large.full());
  // The bound covers the arguments; the 3 bytes on top are the dots that mark the cut.
  EXPECT_LE(large.text().size(), ArgumentSummary::kMaxBytes + 3);
  EXPECT_TRUE(large.text().ends_with("..."));
  EXPECT_EQ(large.text().find("never"), std::string::npos);

  ArgumentSummary utf8;  // never cut inside a character
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xc3\xa9";  // é
  utf8.add(text);
  // parse throws on invalid UTF-8, so half of a two-byte é left before the dots would be caught
  // here.
  EXPECT_NO_THROW(nlohmann::json::parse("\"" + utf8.text() + "\""));
}

}  // namespace
