// The command line's screen and live view options: --png FILE@T and the png command write the
// screen as it looks then, bad forms are refused before the run, --live gives its address first.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/display/pictures.h"
#include "sim/display/png.h"
#include "support/program.h"

namespace {

using namespace front_test;

TEST(ScreenOptions, PngAtATimeAndByCommandWriteTheScreenThen) {
    const std::string menu = ::testing::TempDir() + "qelvano-menu.png";
    const std::string io = ::testing::TempDir() + "qelvano-io.png";
    const Outcome r = run_sim({"--fast", "--seconds", "0.6", "--png", menu + "@0.2", "--at", "0.3=tap 690 360",
                               "--at", "0.5=png " + io});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("    0.200000 s  > png " + menu), std::string::npos) << r.out;
    EXPECT_EQ(sim::read_png(menu), *sim::picture(0));  // the menu as the firmware left it
    const sim::Canvas shown = sim::read_png(io);
    EXPECT_NE(shown, *sim::picture(0));
    // The I/O page: its channel row is picture 14's, every output off.
    for (unsigned y = 151; y <= 232; y += 3) {
        for (unsigned x = 72; x <= 724; x += 5) ASSERT_EQ(shown.at(x, y), sim::picture(14)->at(x, y)) << x << "," << y;
    }
    unlink(menu.c_str());
    unlink(io.c_str());

    // A file that cannot be written is told, and the run goes on.
    const Outcome bad = run_sim({"--fast", "--seconds", "0.3", "--at", "0.1=png /nonexistent-folder/x.png"});
    EXPECT_EQ(bad.status, 0);
    EXPECT_NE(bad.out.find("png: cannot write the PNG file /nonexistent-folder/x.png"), std::string::npos) << bad.out;
}

TEST(ScreenOptions, BadFormsAreRefusedBeforeTheRun) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--png", "screen.png"}, "--png: \"screen.png\" is not FILE@TIME; allowed: e.g. --png io.png@2.5"},
        {{"--png", "@1"}, "--png: \"@1\" is not FILE@TIME"},
        {{"--png", "x.png@"}, "--png: \"x.png@\" is not FILE@TIME"},
        {{"--png", "x.png@soon"}, "--png time: \"soon\" is not a number"},
        {{"--seconds", "1", "--png", "x.png@2"}, "--png: \"x.png@2\" comes after the end of the run"},
        {{"--live", "70000"}, "--live port: \"70000\" is out of range; allowed: a whole number from 0 to 65535"},
        {{"--live", "-1"}, "--live port: \"-1\" is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome r = run_sim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(ScreenOptions, TheLiveViewsAddressIsTheFirstLine) {
    const Outcome r = run_sim({"--fast", "--seconds", "0.2", "--live", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("http://127.0.0.1:") && lines[0].ends_with("/")) << lines[0];
}

}  // namespace
