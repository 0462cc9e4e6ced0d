// --save and --load on the command line, with the event stream as JSON: the run loaded from the
// file prints, from the snapshot's time on, the events of the run that saved it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Output {
    std::vector<std::string> events;  // from `from` on, as kind, time and text
    int status = -1;
};

Output run(const std::string& options, double from) {
    const std::string command = std::string(QELVANO_SIM) + " --fast --events json " + options + " " + QELVANO_ELF +
                                " 2>/dev/null </dev/null";
    Output out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char line[8192];
    while (std::fgets(line, sizeof line, p)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("time") || j["time"].get<double>() < from) continue;
        out.events.push_back(j["kind"].get<std::string>() + " " + j["time"].dump() + " " + j.value("text", ""));
    }
    out.status = ::pclose(p);
    return out;
}

TEST(CommandLine, ARunLoadedFromASavedFilePrintsTheSameEvents) {
    const std::string file = ::testing::TempDir() + "qelvano-cli-" + std::to_string(::getpid()) + ".snap";
    const std::string commands = "--at \"0.3=touch 0 4\" --at \"0.45=touch 0x22 2\" --at \"0.47=pc AA 70 01 CC 33 C3 3C\"";
    const Output saved = run("--seconds 0.55 --save \"0.25=" + file + "\" " + commands, 0.25);
    ASSERT_EQ(saved.status, 0);
    const Output loaded = run("--seconds 0.3 --load " + file + " " + commands, 0.25);
    ASSERT_EQ(loaded.status, 0);
    std::remove(file.c_str());

    // The saving run also tells of the save itself; everything else is the same.
    ASSERT_GE(saved.events.size(), 2u);
    EXPECT_EQ(saved.events[0].rfind("command ", 0), 0u) << saved.events[0];
    EXPECT_EQ(saved.events[1].rfind("note ", 0), 0u) << saved.events[1];
    const std::vector<std::string> after(saved.events.begin() + 2, saved.events.end());
    EXPECT_GT(after.size(), 10u);
    EXPECT_EQ(loaded.events, after);
}

TEST(CommandLine, ACommandAtTheSnapshotsOwnTimeIsTaken) {
    const std::string file = ::testing::TempDir() + "qelvano-cli-at-" + std::to_string(::getpid()) + ".snap";
    const Output saved = run("--seconds 0.3 --save \"0.25=" + file + "\" --at \"0.25=touch 0 4\"", 0.25);
    ASSERT_EQ(saved.status, 0);
    const Output loaded = run("--seconds 0.05 --load " + file + " --at \"0.25=touch 0 4\"", 0.25);
    std::remove(file.c_str());
    ASSERT_EQ(WEXITSTATUS(loaded.status), 0);
    ASSERT_FALSE(loaded.events.empty());
    EXPECT_EQ(loaded.events.front().rfind("command 0.25", 0), 0u) << loaded.events.front();
    EXPECT_NE(loaded.events.front().find("> touch 0 4"), std::string::npos) << loaded.events.front();
    // The run that saved took the command at the same time, right after the save.
    const std::vector<std::string> after(saved.events.begin() + 2, saved.events.end());
    EXPECT_EQ(loaded.events, after);
}

TEST(CommandLine, LoadRefusesWhatIsNotThisImagesSnapshot) {
    const std::string file = ::testing::TempDir() + "qelvano-cli-not-" + std::to_string(::getpid());
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("0.5=touch 0 4\n", f);
    std::fclose(f);
    const Output out = run("--seconds 0.1 --load " + file, 0);
    std::remove(file.c_str());
    EXPECT_EQ(WEXITSTATUS(out.status), 2);
    EXPECT_TRUE(out.events.empty());
}

}  // namespace
