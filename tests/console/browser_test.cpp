// The console's pages in Debian's Chromium, headless, against a real gateway: the DOM after
// the pages' scripts ran shows the plant with the session, a value pelorusctl set and the
// message a robot's move raised, and each page's screenshot is taken: into docs/ when PELORUS_CONSOLE_SHOTS names it, so the pictures of
// docs/console.md show what the console draws today.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/console/console_fixture.h"

namespace console_test {
namespace {

class BrowserTest : public ConsoleTest {
 protected:
  // Loads the page, lets its scripts run for budgetMs of virtual time and gives the DOM;
  // with a shot name, the page's picture goes there too.
  std::string dom(const std::string& page, const std::string& shot = {}, int budgetMs = 3000) {
    std::vector<std::string> argv = {CHROMIUM_EXE, "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--hide-scrollbars", "--window-size=900,560",
                                     "--user-data-dir=" + dir.file("chromium-" + std::to_string(runs++)).string(),
                                     "--virtual-time-budget=" + std::to_string(budgetMs), "--dump-dom"};
    if (geteuid() == 0) argv.push_back("--no-sandbox");  // its sandbox refuses to run as root
    if (!shot.empty()) argv.push_back("--screenshot=" + (shots() / shot).string());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + page);
    e2e::ProcessResult r = e2e::runProcess(argv, env({"HOME=" + dir.file("home").string()}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  // The test's own folder, so a run leaves the checkout as it found it; the pictures of
  // docs/console.md are made by PELORUS_CONSOLE_SHOTS=$PWD/docs ctest -R BrowserTest.
  std::filesystem::path shots() const {
    const char* given = std::getenv("PELORUS_CONSOLE_SHOTS");
    if (given && *given) return given;
    std::filesystem::create_directories(dir.file("shots"));
    return dir.file("shots");
  }

  int runs = 0;
};

// One gateway, a session and a value set by pelorusctl, a robot moved; then every page.
TEST_F(BrowserTest, PagesShowThePlantAndTheValuesPelorusctlSet) {
  startConsole();
  // The ring's size set, so the gateway holds the motion's message for the page that
  // comes after it (unset, a gateway reads messages only once somebody observes).
  auto gateway = publishListed("cell1", {"PELORUS_MONITOR_RING_MESSAGES=1000"});
  ASSERT_EQ(ctl({"connect", "cell1"}).exitCode, 0);
  ASSERT_EQ(ctl({"set", "cell1/variable/counter", "value", "i4:42"}).exitCode, 0);
  ASSERT_EQ(ctl({"move", "cell1/robot/R1", "1", "[r8:10,20,30]"}).exitCode, 0);
  const std::string c = "?c=" + id("cell1");

  std::string plant = dom("/", "console-plant.png");
  EXPECT_NE(plant.find("data-id=\"" + id("cell1") + "\""), std::string::npos) << plant;
  EXPECT_NE(plant.find("<td class=\"state\">answers</td>"), std::string::npos) << plant;
  EXPECT_NE(plant.find("<td class=\"session\">connected"), std::string::npos) << plant;

  std::string tree = dom("/controller.html" + c, "console-controller.png");
  size_t counter = tree.find("data-path=\"variable/counter\"");
  ASSERT_NE(counter, std::string::npos) << tree;
  EXPECT_NE(tree.find("<code class=\"value\">i4:42</code>", counter), std::string::npos) << tree;

  std::string robots = dom("/robots.html" + c, "console-robots.png", 5000);
  EXPECT_NE(robots.find("data-robot=\"R1\""), std::string::npos) << robots;
  EXPECT_NE(robots.find("[r8:10,20,30"), std::string::npos) << robots;
  EXPECT_NE(robots.find("<polyline"), std::string::npos) << robots;

  // The motion's message, once the gateway has it; the page closes its stream after one
  // message (an open stream would keep the browser's virtual time from running out).
  nlohmann::json entry;
  ASSERT_TRUE(e2e::waitUntil([&] {
    entry = getJson("/api/controllers/" + id("cell1"));
    return entry["counts"].is_object() && entry["counts"]["messages"] >= 1;
  })) << entry.dump();
  std::string messages = dom("/messages.html" + c + "&count=1", "console-messages.png");
  size_t row = messages.find("data-sequence=\"1\"");
  ASSERT_NE(row, std::string::npos) << messages;
  EXPECT_NE(messages.find("R1 motion ended", row), std::string::npos) << messages;
  EXPECT_NE(messages.find("Stopped after 1 message."), std::string::npos) << messages;
}

}  // namespace
}  // namespace console_test
