// Snapshots of the whole board: a run from a restored state is the run that followed the save,
// byte for byte and picosecond for picosecond, in memory and through a file; and a file that is
// not a snapshot of this image is refused with a message that says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/snapshot_file.h"
#include "support/booted_board.h"

namespace {

using sim::microseconds;
using sim::milliseconds;
using sim::Time;
using testing_support::BootedBoard;

// What happens after the save, at times after it: a touch, the PC's bytes, a key with bounce,
// analog changes, a PT1000 fault, text input; enough to go through the pages, the scan and the
// bridge.
void play(sim::Board& board, Time from) {
    // An action gets its board as an argument and captures nothing, so one table drives the board
    // that saved and each board that is compared with it.
    struct Step {
        Time at;
        std::function<void(sim::Board&)> act;
    };
    // The times must ascend: a step earlier than the one before it would ask run_for() for a
    // negative duration.
    const std::vector<Step> steps = {
        {milliseconds(1), [](sim::Board& b) { b.display().press(0x00, 0x04); }},
        {milliseconds(3), [](sim::Board& b) { b.pc().send({0x41, 0xAA, 0x70, 0x01, 0xCC, 0x33, 0xC3, 0x3C}); }},
        {milliseconds(7), [](sim::Board& b) { b.io().set_voltage(2, 1.25); }},
        {milliseconds(9), [](sim::Board& b) { b.display().press(0x22, 0x03); }},
        {milliseconds(15), [](sim::Board& b) { b.io().press(1, {3, microseconds(150)}); }},
        {milliseconds(40), [](sim::Board& b) { b.io().release(1, {2, microseconds(100)}); }},
        {milliseconds(60), [](sim::Board& b) { b.io().pt1000().set_fault(sim::Pt1000::Fault::open); }},
        {milliseconds(400), [](sim::Board& b) { b.display().press(0x22, 0x0A); }},
        {milliseconds(420), [](sim::Board& b) { b.display().press(0x00, 0x01); }},
        {milliseconds(450), [](sim::Board& b) { b.display().press(0x11, 0x02); }},
        {milliseconds(470), [](sim::Board& b) { b.display().type("HELLO"); }},
    };
    for (const Step& s : steps) {
        // The duration is worked out from the board's own time, not from the gap between two
        // steps, so a run that ends a little late does not shift the steps after it. With the
        // board 1 ms after `from`, the step at 3 ms asks for 2 ms.
        board.run_for(from + s.at - board.now());
        s.act(board);
    }
    // The last step is at 470 ms, which leaves 230 ms for the answer to the typed text to show in
    // the recordings.
    board.run_for(from + milliseconds(700) - board.now());
}

// The sizes are compared first, so the loop can index both vectors by one counter. `why` is
// written only on a difference, and names the first byte that differs in value, sender, start or
// end.
bool same(const std::vector<sim::Uart::LineByte>& a, const std::vector<sim::Uart::LineByte>& b, std::string& why) {
    if (a.size() != b.size()) {
        why = std::to_string(a.size()) + " bytes against " + std::to_string(b.size());
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].start != b[k].start || a[k].end != b[k].end || a[k].byte != b[k].byte ||
            a[k].from_board != b[k].from_board) {
            why = "byte " + std::to_string(k) + " differs";
            return false;
        }
    }
    return true;
}

// The process id keeps test processes that run side by side off each other's files. Within one
// process the same name gives the same path again.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "qelvano-" + name + "-" + std::to_string(::getpid());
}

// Binary mode keeps bytes that look like line ends as they are. The stream closes when it leaves
// scope, so the file is complete before the caller loads it.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// SetUp() saves the board in the middle of its work and then plays the steps on it; that run is
// the reference. A test brings a board back to the save and has expect_same_run() play the same
// steps there.
class SnapshotTest : public BootedBoard {
protected:
    void SetUp() override {
        BootedBoard::SetUp();
        // Somewhere in the middle of things: the text pad counting, a frame on its way.
        touch(0x00, 0x01);
        run(microseconds(1234));
        board.display().press(0x11, 0x01);
        run(microseconds(300));
        // The time, the state and the file's bytes are taken with no run between them, so all
        // three belong to the same instant.
        saved_at = board.now();
        state = board.save();
        bytes = sim::snapshot_bytes(board);
        // The recordings are emptied before the steps are played. Otherwise the reference would
        // begin with start-up traffic that a recorder attached after a restore has not seen.
        display_line.clear();
        pc_line.clear();
        play(board, saved_at);
        display_bytes = display_line.traffic();
        pc_bytes = pc_line.traffic();
        // Two silent runs would compare equal and prove nothing, so the reference must hold more
        // than 300 bytes.
        ASSERT_GT(display_bytes.size(), 300u) << "the run after the save should be a busy one";
    }
    // `other` must already be restored. Its traffic is compared with the copies made in SetUp(),
    // and its end state with that of `board`, which stands at the end of the same steps.
    void expect_same_run(sim::Board& other, const char* how) {
        // The steps are timed from saved_at, so a board at another time would receive them at the
        // wrong moments and every later check would only repeat that.
        ASSERT_EQ(other.now(), saved_at) << how;
        sim::LineRecord other_display(other.uart1()), other_pc(other.uart0());
        play(other, saved_at);
        std::string why;
        EXPECT_TRUE(same(other_display.traffic(), display_bytes, why)) << how << ", display line: " << why;
        EXPECT_TRUE(same(other_pc.traffic(), pc_bytes, why)) << how << ", PC line: " << why;
        EXPECT_EQ(other.machine().cycles(), board.machine().cycles()) << how;
        EXPECT_EQ(other.display().screen_summary(), board.display().screen_summary()) << how;
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would try to print both screens when they
        // differ.
        EXPECT_TRUE(other.display().pixels() == board.display().pixels()) << how << ": the screens differ";
        EXPECT_EQ(other.machine().read_bytes(sim::kRamBase, sim::kRamSize),
                  board.machine().read_bytes(sim::kRamBase, sim::kRamSize))
            << how;
        EXPECT_FALSE(other.machine().fault().has_value()) << how;
    }

    Time saved_at = 0;
    sim::Board::State state;
    std::vector<std::uint8_t> bytes;
    // Copies of the recordings, so that restoring and running `board` itself does not change what
    // its second run is compared with.
    std::vector<sim::Uart::LineByte> display_bytes, pc_bytes;
};

TEST_F(SnapshotTest, ARestoredRunSendsTheSameBytesAtTheSameTimes) {
    sim::Board again;
    again.load(QELVANO_ELF);
    // The restore has to replace what these 3 ms left behind, the time included, and not merely
    // fill in a fresh board.
    again.run_for(milliseconds(3));  // a board elsewhere in its life
    again.restore(state);
    expect_same_run(again, "restored in memory");
}

// SetUp() has left this board 700 ms past the save, so the restore takes it back in time before
// the steps are played again.
TEST_F(SnapshotTest, TheSameBoardRestoredRunsTheSameAgain) {
    // The fuzzer's way: one board, restored over and over, with the translated code kept.
    board.restore(state);
    expect_same_run(board, "restored on the board that saved");
}

TEST_F(SnapshotTest, ARunLoadedFromAFileIsTheSameRun) {
    const std::string path = temp_path("snap");
    write_file(path, bytes);
    sim::Board loaded;
    loaded.load(QELVANO_ELF);
    sim::load_snapshot(loaded, path);
    // Removed before the comparison, so a run that differs leaves no file behind.
    std::remove(path.c_str());
    expect_same_run(loaded, "loaded from a file");
}

// Reading and writing are checked against each other without running the board: a value changed on
// the way in comes out as a different byte.
TEST_F(SnapshotTest, AStateWrittenAndReadBackIsWrittenTheSame) {
    sim::Board loaded;
    loaded.load(QELVANO_ELF);
    loaded.restore(sim::parse_snapshot(loaded, bytes, "memory"));
    EXPECT_EQ(sim::snapshot_bytes(loaded), bytes);
}

// The files that are refused, and what the message says.
TEST_F(SnapshotTest, FilesThatAreNotThisImagesSnapshotAreRefused) {
    std::vector<std::uint8_t> damaged = bytes;
    // One flipped bit leaves the length as it was, so the size alone cannot give this file away.
    damaged[damaged.size() - 40] ^= 0x01;
    std::vector<std::uint8_t> version = bytes;
    // The byte at offset 16 takes part in the format number: set to 9, it must come back in the
    // message as "format 9".
    version[16] = 9;
    const std::string text = "0.5=touch 0 4\n";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        const char* says;
    };
    // A file that stops after 9 bytes still begins like a snapshot and must be called cut short,
    // while an empty file or plain text must be called no snapshot at all.
    const std::vector<Case> cases = {
        {"empty", {}, "not a snapshot"},
        {"text", {text.begin(), text.end()}, "not a snapshot"},
        {"the mark cut short", {bytes.begin(), bytes.begin() + 9}, "cut short"},
        {"the header cut short", {bytes.begin(), bytes.begin() + 30}, "cut short"},
        {"half the state", {bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)}, "cut short"},
        {"the last byte missing", {bytes.begin(), bytes.end() - 1}, "cut short"},
        {"a byte too many", {}, "bytes after its state"},
        {"one bit changed", damaged, "damaged"},
        {"another format", version, "format 9"},
    };
    // Taken by value because the table is const and one case gets its file here: the whole
    // snapshot with a single zero byte after it.
    for (Case c : cases) {
        if (std::string(c.name) == "a byte too many") {
            c.file = bytes;
            c.file.push_back(0);
        }
        const std::string path = temp_path("refused");
        write_file(path, c.file);
        try {
            sim::load_snapshot(board, path);
            // This does not end the test, so the remaining cases are still tried and the file is
            // still removed.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const sim::SnapshotError& e) {
            const std::string what = e.what();
            // rfind() from position 0 matches only at the start, so the message must open with the
            // path of the file.
            EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << c.name << ": " << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
        }
        std::remove(path.c_str());
    }
    // Nothing of it was restored: the board runs on where it was.
    EXPECT_GT(board.now(), saved_at + milliseconds(600));
}

TEST_F(SnapshotTest, ASnapshotOfAnotherImageIsRefusedNamingBoth) {
    const std::string path = temp_path("other");
    write_file(path, bytes);
    sim::Board other;
    other.load(TEST_IMAGE_DIR "/irq.elf");
    try {
        sim::load_snapshot(other, path);
        ADD_FAILURE() << "loaded";
    } catch (const sim::SnapshotError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("another image"), std::string::npos) << what;
        EXPECT_NE(what.find("qelvano.elf"), std::string::npos) << what;
        EXPECT_NE(what.find("irq.elf"), std::string::npos) << what;
    }
    // The state in memory is tied to its image too, so going round the file does not get it onto
    // another one.
    EXPECT_THROW(other.restore(state), sim::SnapshotError);
    std::remove(path.c_str());
}

// Uses no fixture, because BootedBoard::TearDown() reports a machine fault as a failure and here
// the fault is wanted.
TEST(SnapshotSave, AFaultedMachineIsNotSaved) {
    sim::Board board;
    board.load(QELVANO_ELF);
    board.machine().set_reg(15, 0x7FF0);  // erased flash
    board.run_for(microseconds(10));
    // Without a fault at this point, the exception expected below would have some other cause.
    ASSERT_TRUE(board.machine().fault().has_value());
    EXPECT_THROW((void)board.save(), std::logic_error);
}

}  // namespace
