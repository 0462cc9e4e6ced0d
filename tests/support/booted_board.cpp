#include "support/booted_board.h"

#include <cstdio>
#include <cstdlib>

#include "support/hex.h"

namespace testing_support {

void BootedBoard::SetUp() {
    board.load(QELVANO_ELF);
    if (const char* report = std::getenv("QELVANO_STACK_REPORT"); report != nullptr && *report != 0) {
        // RAM holds the reset fill, so painting with it keeps the mark through a reset too.
        board.machine().paint_stack(sim::Machine::kRamFill);
        stack_report_ = report;
    }
    std::size_t seen = 0;
    const bool started = run_until(
        [&] {
            seen = 0;
            for (const auto& b : board.uart1().traffic()) seen += b.from_board ? 1 : 0;
            return seen >= kStartupBytes;
        },
        sim::milliseconds(500), sim::milliseconds(1));
    ASSERT_TRUE(started) << "the start-up frames did not arrive: " << seen << " bytes";
}

void BootedBoard::TearDown() {
    if (const auto& f = board.machine().fault()) ADD_FAILURE() << f->describe();
    if (!stack_report_.empty()) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string line = std::string(info->test_suite_name()) + "." + info->name() + " ";
        try {
            line += std::to_string(board.machine().stack_high_water()) + "\n";
        } catch (const std::exception& e) {
            line += std::string("? ") + e.what() + "\n";
        }
        // One write per line in append mode: test processes running side by side do not mix.
        if (std::FILE* out = std::fopen(stack_report_.c_str(), "a")) {
            std::fputs(line.c_str(), out);
            std::fclose(out);
        }
    }
}

void BootedBoard::run(sim::Time duration) {
    board.run_for(duration);
    if (const auto& f = board.machine().fault()) FAIL() << f->describe();
}

bool BootedBoard::run_until(const std::function<bool()>& done, sim::Time limit, sim::Time step) {
    const sim::Time end = board.now() + limit;
    while (!done()) {
        if (board.now() >= end) return false;
        board.run_for(std::min(step, end - board.now()));
        if (const auto& f = board.machine().fault()) {
            ADD_FAILURE() << f->describe();
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> BootedBoard::sent_since(std::size_t from) const {
    std::vector<std::uint8_t> bytes;
    const auto& traffic = board.uart1().traffic();
    for (std::size_t n = from; n < traffic.size(); ++n) {
        if (traffic[n].from_board) bytes.push_back(traffic[n].byte);
    }
    return bytes;
}

std::vector<sim::Frame> BootedBoard::frames_since(std::size_t from) const {
    std::vector<sim::Frame> frames;
    sim::FrameSplitter splitter(sim::Origin::Board);
    const auto& traffic = board.uart1().traffic();
    for (std::size_t n = from; n < traffic.size(); ++n) {
        if (!traffic[n].from_board) continue;
        if (auto item = splitter.push(traffic[n].start, traffic[n].end, traffic[n].byte)) {
            if (auto* f = std::get_if<sim::Frame>(&*item)) frames.push_back(*f);
        }
    }
    return frames;
}

std::string BootedBoard::answer_since(std::size_t from, sim::Time quiet, sim::Time limit) {
    const sim::Time end = board.now() + limit;
    sim::Time last = board.now();
    std::size_t count = sent_since(from).size();
    while (board.now() < end) {
        run(sim::microseconds(200));
        const std::size_t now_count = sent_since(from).size();
        if (now_count != count) {
            count = now_count;
            last = board.now();
        } else if (board.now() - last >= (count > 0 ? quiet : sim::milliseconds(20))) {
            break;
        }
    }
    return to_hex(sent_since(from));
}

std::string BootedBoard::touch(std::uint8_t group, std::uint8_t code) {
    const std::size_t from = mark();
    board.display().press(group, code);
    return answer_since(from);
}

}  // namespace testing_support
