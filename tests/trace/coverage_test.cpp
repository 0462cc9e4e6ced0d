// Firmware coverage: the machine records the blocks it runs, on both paths, and the mapping
// gives the lines and functions they belong to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "sim/board/board.h"
#include "sim/chip/microcontroller.h"
#include "sim/core/source_lines.h"
#include "sim/trace/coverage.h"
#include "trace/trace_image.h"

namespace {

namespace fs = std::filesystem;
using sim::LineCoverage;
using sim::SourceLines;
using tracetest::kTraceImage;
using tracetest::mark_line;

// A folder of its own for one test: the process id keeps test processes that run at once apart,
// the counter keeps apart the folders within one process. Whatever a former process with the same
// id left there is removed first, so that a test reads only its own block files. Each test
// declares it outside the scope of its machine, because the machine writes into the folder while
// it is being destroyed.
struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("qelvano-cov-" + std::to_string(::getpid()) + "-" + std::to_string(++count))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
    static inline int count = 0;
};

// The lines of the line table within a function's code.
std::set<unsigned> lines_of(const SourceLines& source, const std::string& function) {
    std::set<unsigned> out;
    for (const auto& f : source.functions()) {
        // Goes on after a match, so functions of the same name add their lines together.
        if (f.name != function) continue;
        for (const auto& r : source.ranges()) {
            for (const auto& [begin, end] : f.ranges) {
                // A range belongs to the function that holds its first address, ends excluded:
                // with a function at 0x100..0x110, a range that begins at 0x10E counts and one
                // that begins at 0x110 is the next function's. The set keeps a line once even when
                // its code is split over several ranges.
                if (r.begin >= begin && r.begin < end) out.insert(r.line);
            }
        }
    }
    return out;
}

TEST(Coverage, ACalledFunctionShowsItsLinesRunAndAnUncalledOneNone) {
    TempDir dir;
    {
        sim::Microcontroller m;
        m.record_blocks(dir.path.string());
        m.load(kTraceImage);
        ASSERT_EQ(m.run_until("main", sim::microseconds(200)).reason, sim::StopReason::Reached);
        // Reaching main is not enough: the cases below want each of main's lines run, the loop's
        // included.
        m.run_for(sim::microseconds(20));  // main's loop
        // The expected result depends on the counter at the time of the call: with 4 in it,
        // used(3) gives 2 * (4 + 3) = 14.
        const std::uint32_t before = m.global("counter");
        EXPECT_EQ(m.call("used", {3}), 2 * (before + 3));
    }  // the machine writes its blocks when it goes
    const auto executed = sim::read_blocks(dir.path.string());
    // The blocks are kept by the canonical path of the image, so the test's path is resolved in
    // the same way before the lookup.
    const auto it = executed.find(fs::weakly_canonical(kTraceImage).string());
    ASSERT_NE(it, executed.end());

    const SourceLines source(kTraceImage);
    const LineCoverage coverage(source, it->second);
    const std::string file = tracetest::trace_source(source);
    const LineCoverage::File* f = coverage.file(file);
    ASSERT_NE(f, nullptr);
    struct Case {
        const char* function;
        bool run;
    };
    for (const Case c : {Case{"used", true}, Case{"main", true}, Case{"never_called", false}, Case{"leaf", false},
                         Case{"IRQ3_Handler", false}}) {
        SCOPED_TRACE(c.function);
        const auto lines = lines_of(source, c.function);
        // Without this an empty set would pass the loop below with nothing checked.
        ASSERT_FALSE(lines.empty());
        // at() throws for a line that the coverage does not hold, so a line missing from the
        // report fails the test as well.
        for (const unsigned line : lines) EXPECT_EQ(f->lines.at(line), c.run) << "line " << line;
        ASSERT_NE(coverage.function(c.function), nullptr);
        EXPECT_EQ(coverage.function(c.function)->hit, c.run);
    }

    // The lcov trace file says the same of the marked lines.
    std::ostringstream info;
    coverage.write_lcov(info, "trace");
    const std::string text = info.str();
    EXPECT_NE(text.find("SF:" + file + "\n"), std::string::npos);
    // The line break closes the number: ",1" alone would also be found in a count of 12.
    EXPECT_NE(text.find("DA:" + std::to_string(mark_line(file, "used")) + ",1\n"), std::string::npos);
    EXPECT_NE(text.find("DA:" + std::to_string(mark_line(file, "never_called")) + ",0\n"), std::string::npos);
    EXPECT_NE(text.find("FNDA:1,used\n"), std::string::npos);
    EXPECT_NE(text.find("FNDA:0,never_called\n"), std::string::npos);
}

TEST(Coverage, BothPathsRecordTheSameLines) {
    // The firmware's busy loops are run by the machine itself; the engine alone must give the
    // same lines.
    std::vector<std::set<std::pair<std::string, unsigned>>> hit;
    // The fast path goes first, so hit[0] is its result and hit[1] the engine's. Each pass has its
    // own board and folder, so no block of the first can show up in the second.
    for (const bool fast : {true, false}) {
        TempDir dir;
        {
            sim::Board board;
            board.machine().record_blocks(dir.path.string());
            board.machine().set_fast_blocks(fast);
            board.load(QELVANO_ELF);
            board.run_for(sim::milliseconds(150));
            ASSERT_FALSE(board.machine().fault());
            if (fast) {
                // Shows that the fast path really took part; otherwise the test would compare the
                // engine with itself.
                EXPECT_GT(board.machine().fast_blocks_run(), 0u);
            }
        }
        const auto executed = sim::read_blocks(dir.path.string());
        ASSERT_EQ(executed.size(), 1u);
        const SourceLines source(QELVANO_ELF);
        const LineCoverage coverage(source, executed.begin()->second);
        std::set<std::pair<std::string, unsigned>> lines;
        for (const auto& f : coverage.files()) {
            for (const auto& [line, run] : f.lines) {
                // The path is part of the key because the same line number occurs in several
                // files.
                if (run) lines.insert({f.path, line});
            }
        }
        // Two empty or nearly empty sets would be equal too, so a fair number of lines is asked
        // for first.
        EXPECT_GT(lines.size(), 50u);
        hit.push_back(std::move(lines));
    }
    EXPECT_EQ(hit[0], hit[1]);
}

TEST(Coverage, TheEnvironmentNamesTheFolderOfBlockFiles) {
    TempDir dir;
    const char* before = std::getenv("QELVANO_COVERAGE");
    // Copied, because the pointer from getenv may no longer be good once setenv changes the
    // variable.
    const std::string saved = before ? before : "";
    ::setenv("QELVANO_COVERAGE", dir.path.c_str(), 1);
    {
        // No call of record_blocks here: the variable alone has to switch the recording on. It
        // stays set until the machine is gone.
        sim::Microcontroller m;
        m.load(kTraceImage);
        m.run_for(sim::microseconds(200));
    }
    // Put back before the first assertion, which could leave the test early and pass the changed
    // variable on to later tests.
    if (before) ::setenv("QELVANO_COVERAGE", saved.c_str(), 1);
    else ::unsetenv("QELVANO_COVERAGE");
    const auto executed = sim::read_blocks(dir.path.string());
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed.begin()->first, fs::weakly_canonical(kTraceImage).string());
    const SourceLines source(kTraceImage);
    const LineCoverage coverage(source, executed.begin()->second);
    EXPECT_TRUE(coverage.function("main")->hit);
    // The firmware does not call it by itself; in the first test the hit comes from the test's own
    // call.
    EXPECT_FALSE(coverage.function("used")->hit);
}

TEST(Coverage, AddressSetsMergeAndAnswerOverlaps) {
    sim::AddressSet s;
    s.add(0x100, 0x110);
    // Begins inside the range before it, so the two become one, 0x100..0x120.
    s.add(0x10C, 0x120);
    s.add(0x200, 0x204);
    s.add(0x300, 0x300);  // empty
    ASSERT_EQ(s.ranges().size(), 2u);
    EXPECT_EQ(s.ranges()[0], std::make_pair(0x100u, 0x120u));
    struct Case {
        std::uint32_t begin, end;
        bool overlaps;
    };
    // Ends are excluded: 0x0F0..0x100 stops just short of the set, while 0x0F0..0x101 shares
    // address 0x100 with it. The last case spans 0x300, where the empty range must have left
    // nothing.
    for (const Case c : {Case{0x0F0, 0x100, false}, Case{0x0F0, 0x101, true}, Case{0x11F, 0x130, true},
                         Case{0x120, 0x200, false}, Case{0x203, 0x210, true}, Case{0x204, 0x400, false}}) {
        EXPECT_EQ(s.overlaps(c.begin, c.end), c.overlaps) << std::hex << c.begin << ".." << c.end;
    }
}

TEST(Coverage, AMalformedBlockFileIsReported) {
    TempDir dir;
    {
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before read_blocks opens it. "zz" stands where a hexadecimal address belongs.
        std::ofstream(dir.path / "bad.blocks") << "image /x.elf\n00000100 zz\n";
    }
    EXPECT_THROW(sim::read_blocks(dir.path.string()), std::runtime_error);
}

}  // namespace
