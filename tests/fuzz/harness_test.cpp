// The fuzzer's harness: inputs read as schedules and back, the seed corpus under tests/ is the
// seeds' own, every seed plays on the real image without breaking an invariant, the same input
// plays the same way every time, and a firmware that stands still is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "fuzz/harness.h"
#include "sim/chip/line_record.h"
#include "fuzz/seeds.h"

namespace {

using fuzz::Event;
using fuzz::Kind;
using sim::milliseconds;

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Schedule, ASeedWrittenReadsBackAsItself) {
    for (const fuzz::Seed& s : fuzz::seeds()) {
        EXPECT_EQ(fuzz::read_schedule(fuzz::write_schedule(s.events)), s.events) << s.name;
    }
}

TEST(Schedule, ShortInputsWindowAndLineBytesBoundWhatIsPlayed) {
    // Missing bytes read as 0: a delay byte alone is raw display bytes, one byte of 0.
    const auto one = fuzz::read_schedule(std::vector<std::uint8_t>{4});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].at, 4 * fuzz::kDelayUnit);
    EXPECT_EQ(one[0].kind, Kind::DisplayBytes);
    EXPECT_EQ(one[0].bytes, std::vector<std::uint8_t>{0});

    // Events 255 units apart (6.375 ms): the window holds the first one only.
    std::vector<std::uint8_t> late;
    for (int k = 0; k < 4; ++k) late.insert(late.end(), {255, static_cast<std::uint8_t>(Kind::KeyPress), 0, 0});
    EXPECT_EQ(fuzz::read_schedule(late).size(), static_cast<std::size_t>(fuzz::kWindow / (255 * fuzz::kDelayUnit)));

    // PC bytes, 24 an event: the line's bound stops them; other kinds still play.
    std::vector<std::uint8_t> flood;
    for (int k = 0; k < 12; ++k) {
        flood.insert(flood.end(), {0, static_cast<std::uint8_t>(Kind::PcBytes), 23});
        flood.insert(flood.end(), 24, 0x41);
    }
    flood.insert(flood.end(), {0, static_cast<std::uint8_t>(Kind::KeyPress), 1, 0});
    const auto played = fuzz::read_schedule(flood);
    ASSERT_EQ(played.size(), fuzz::kMaxLineBytes / 24 + 1);
    EXPECT_EQ(played.back().kind, Kind::KeyPress);
    EXPECT_EQ(played.back().a, 2);
}

TEST(Corpus, TheFilesUnderTestsAreTheSeeds) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(QELVANO_CORPUS)) {
        files[entry.path().filename().string()] = read_file(entry.path());
    }
    const auto seeds = fuzz::seeds();
    EXPECT_EQ(files.size(), seeds.size()) << "qelvano-fuzz-seeds tests/fuzz/corpus writes them again";
    for (const fuzz::Seed& s : seeds) {
        EXPECT_EQ(files[s.name], fuzz::write_schedule(s.events)) << s.name;
    }
}

TEST(Corpus, EveryKeyOfEveryPictureAndEveryReportKindIsThere) {
    std::set<std::pair<unsigned, unsigned>> keys;
    std::set<unsigned> frames;
    for (const fuzz::Seed& s : fuzz::seeds()) {
        for (const Event& e : s.events) {
            if (e.kind == Kind::DisplayKey) keys.insert({e.a, e.b});
            if (e.kind == Kind::DisplayFrame) frames.insert(e.a);
        }
    }
    for (const std::uint8_t picture : {0, 1, 3, 5, 6, 12, 14, 15}) {
        for (const auto& b : sim::Display::buttons(picture)) {
            EXPECT_TRUE(keys.count({b.group, b.code})) << "picture " << unsigned(picture) << " " << b.label;
        }
    }
    EXPECT_TRUE(frames.count(0x9B)) << "clock report";
    EXPECT_TRUE(frames.count(0x7C)) << "text report";
}

class HarnessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { harness = new fuzz::Harness(QELVANO_ELF, fuzz::Page::Io); }
    static void TearDownTestSuite() {
        delete harness;
        harness = nullptr;
    }
    static fuzz::Harness* harness;
};
fuzz::Harness* HarnessTest::harness = nullptr;

TEST_F(HarnessTest, EverySeedPlaysWithoutABreach) {
    for (const fuzz::Seed& s : fuzz::seeds()) {
        const auto breach = harness->run(fuzz::write_schedule(s.events));
        EXPECT_FALSE(breach.has_value()) << s.name << ": " << breach->text();
    }
}

TEST_F(HarnessTest, TheSameInputPlaysTheSameWay) {
    const auto input = fuzz::write_schedule(fuzz::seeds().front().events);
    std::vector<std::uint8_t> counters(1 << 16);
    harness->set_edge_counters(counters.data(), counters.size());
    std::vector<sim::Uart::LineByte> first;
    std::vector<std::uint8_t> first_counters;
    sim::LineRecord record(harness->board().uart1());
    for (int round = 0; round < 2; ++round) {
        std::fill(counters.begin(), counters.end(), 0);
        record.clear();
        ASSERT_FALSE(harness->run(input).has_value());
        const auto& traffic = record.traffic();
        if (round == 0) {
            first = traffic;
            first_counters = counters;
            continue;
        }
        ASSERT_EQ(traffic.size(), first.size());
        for (std::size_t k = 0; k < traffic.size(); ++k) {
            EXPECT_EQ(traffic[k].end, first[k].end);
            EXPECT_EQ(traffic[k].byte, first[k].byte);
        }
        EXPECT_EQ(counters, first_counters);
    }
    harness->set_edge_counters(nullptr, 0);
    EXPECT_GT(first.size(), 16u) << "the I/O page answers the key report";
}

TEST(HarnessFinds, AFirmwareWhoseReceiverHangsBreaksTheLoopRule) {
    fuzz::Harness harness(QELVANO_ELF, fuzz::Page::Menu);
    // A branch to itself at the start of the display's interrupt handler: the first byte from
    // the display stops everything.
    sim::Machine& m = harness.board().machine();
    m.write16(m.address_of("UART1_IRQHandler"), 0xE7FE);
    EXPECT_FALSE(harness.run(fuzz::write_schedule({[] {
                     Event e;
                     e.kind = Kind::KeyPress;
                     e.a = 1;
                     return e;
                 }()})).has_value())
        << "no byte from the display, nothing wrong";
    const auto breach = harness.run(fuzz::write_schedule(fuzz::seeds().front().events));
    ASSERT_TRUE(breach.has_value());
    EXPECT_EQ(breach->rule, "loop");
}

}  // namespace
