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
#include "sim/display/keypads.h"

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

// One input's outcome: the first breach, the edges counted, every byte on both lines and the
// board's digest at the end.
struct InputOutcome {
    std::string breach;
    std::uint64_t digest = 0;
    std::vector<std::uint8_t> counters;
    std::vector<std::string> bytes;
    bool operator==(const InputOutcome&) const = default;
};

// Inputs are independent of the ones played before them: a set played in one order and in the
// other gives each the same outcome (also inputs that leave typing half done on the keypad).
TEST(HarnessOrder, InputsPlayTheSameWayInEitherOrder) {
    fuzz::Harness harness(QELVANO_ELF, fuzz::Page::TextPad);
    const auto typing = [](const std::string& keys, bool enter) {
        std::vector<Event> events;
        Event line;
        line.kind = Kind::DisplayKey;
        line.a = 0x11;
        line.b = 0x02;  // the second line asks for text: the keypad comes up
        events.push_back(line);
        const sim::Keypad& pad = sim::text_keypad();
        sim::Time at = milliseconds(6);  // the keypad is up by then
        for (const char c : keys + (enter ? "\n" : "")) {
            for (const sim::KeypadKey& k : pad.keys) {
                const bool hit = c == '\n' ? k.role == sim::KeypadKey::Role::enter
                                            : k.role == sim::KeypadKey::Role::character && k.character == c;
                if (!hit) continue;
                Event touch;
                touch.at = at;
                touch.kind = Kind::Touch;
                touch.value = static_cast<std::uint16_t>((k.x0 + k.x1) / 2);
                touch.value2 = static_cast<std::uint16_t>((k.y0 + k.y1) / 2);
                events.push_back(touch);
                at += sim::microseconds(750);
                break;
            }
        }
        return fuzz::write_schedule(events);
    };
    std::vector<std::vector<std::uint8_t>> inputs = {typing("QEL", false), typing("12", true), typing("VANO", false)};
    const auto seeds = fuzz::seeds();
    for (std::size_t k = 0; k < seeds.size() && inputs.size() < 9; k += 1 + seeds.size() / 6) {
        inputs.push_back(fuzz::write_schedule(seeds[k].events));
    }
    std::vector<std::uint8_t> counters(1 << 16);
    harness.set_edge_counters(counters.data(), counters.size());
    sim::LineRecord display(harness.board().uart1()), pc(harness.board().uart0());
    const auto play = [&](const std::vector<std::uint8_t>& input) {
        std::fill(counters.begin(), counters.end(), 0);
        display.clear();
        pc.clear();
        const auto breach = harness.run(input);
        InputOutcome o{breach ? breach->text() : "", 0, counters, {}};
        if (!harness.board().machine().fault()) o.digest = harness.board().digest();
        for (const auto* line : {&display, &pc}) {
            for (const auto& b : line->traffic()) {
                o.bytes.push_back(std::to_string(b.end) + (b.from_board ? " > " : " < ") + std::to_string(b.byte));
            }
        }
        return o;
    };
    std::vector<InputOutcome> forward;
    for (const auto& input : inputs) forward.push_back(play(input));
    for (std::size_t k = inputs.size(); k-- > 0;) {
        const InputOutcome back = play(inputs[k]);
        EXPECT_EQ(back.breach, forward[k].breach) << "input " << k;
        EXPECT_EQ(back.bytes, forward[k].bytes) << "input " << k;
        EXPECT_EQ(back.digest, forward[k].digest) << "input " << k;
        EXPECT_TRUE(back.counters == forward[k].counters) << "input " << k << ": other edges";
    }
    harness.set_edge_counters(nullptr, 0);
    EXPECT_GT(forward[1].bytes.size(), forward[0].bytes.size()) << "the typing sent with its enter key is answered";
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
