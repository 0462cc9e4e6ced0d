// Commands typed on a terminal (a pseudo-terminal from util-linux's script): each is echoed with
// its simulated time, a bad line is refused and the run goes on, quit ends it with the status.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/program.h"

namespace {

using namespace front_test;

constexpr const char* kScript = "/usr/bin/script";

TEST(Terminal, TypedCommandsAreEchoedWithTheirTimeAndABadOneIsOnlyRefused) {
    ASSERT_EQ(access(kScript, X_OK), 0) << "script (util-linux) is missing";
    Program p(kScript, {"-qfec", std::string(QELVANO_SIM) + " " + QELVANO_ELF, "/dev/null"});
    ASSERT_TRUE(p.read_until([](const std::string& out) { return out.find("show picture 0") != std::string::npos; }));
    p.write("temp nan\r");
    ASSERT_TRUE(p.read_until(
        [](const std::string& out) { return out.find("temperature: \"nan\" is not a number") != std::string::npos; }));
    p.write("touch 0 4\r");
    ASSERT_TRUE(p.read_until([](const std::string& out) { return out.find("show picture 14") != std::string::npos; }));
    p.write("quit\r");
    const auto status = p.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    const std::string& out = p.out();  // the terminal carries both outputs
    const auto echo = out.find(" s  > touch 0 4");
    ASSERT_NE(echo, std::string::npos) << out;
    EXPECT_LT(echo, out.find("display -> board: AA 78 00 04"));
    EXPECT_NE(out.find(" s  > quit"), std::string::npos);
    EXPECT_NE(out.find("picture 14\r\n"), std::string::npos) << "the final status";
}

TEST(Terminal, TabCompletesCommandWords) {
    ASSERT_EQ(access(kScript, X_OK), 0) << "script (util-linux) is missing";
    Program p(kScript, {"-qfec", std::string(QELVANO_SIM) + " " + QELVANO_ELF, "/dev/null"});
    ASSERT_TRUE(p.read_until([](const std::string& out) { return out.find("show picture 0") != std::string::npos; }));
    p.write("sta\t\r");  // one word begins so: completed
    ASSERT_TRUE(p.read_until([](const std::string& out) { return out.find(" s  > status") != std::string::npos; }));
    p.write("re\t\t");  // several do: listed
    ASSERT_TRUE(p.read_until([](const std::string& out) {
        return out.find("release") != std::string::npos && out.find("resume") != std::string::npos;
    }));
    p.write("\x15quit\r");  // the line cleared, then quit
    const auto status = p.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
}

}  // namespace
