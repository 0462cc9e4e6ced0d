// The booted board with what the page tests share: reports sent by the display stand-in and the
// board's answer to them, the page and timer set up directly, a summary of the pages' state for
// "nothing changed" checks, and the frames the board is expected to send, built from their
// documented layouts.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/watchers/frames.h"
#include "support/booted_board.h"

namespace pages_test {

using testing_support::parse_hex;
using testing_support::to_hex;

constexpr std::uint32_t WIN_MENU = 0, WIN_TEXT = 1, WIN_CLOCK = 2, WIN_SLIDES = 3, WIN_IO = 4;
constexpr std::uint32_t kT0tcr = 0x40004004;

inline const std::string kTail = "CC 33 C3 3C";
inline const std::array<std::uint8_t, 4> kKey = {QELVANO_DISPLAY_KEY_BYTES};
inline const std::string kKeyHex = to_hex(std::vector<std::uint8_t>(kKey.begin(), kKey.end()));

// Stored frames as the board sends them.
inline const std::string kCmd40 = "AA 40 00 1F D6 BA " + kTail;
inline const std::string kRtcOn = "AA 9B FF 01 05 FF FF 00 D6 01 BD " + kTail;
inline const std::string kCmd7ct =
    "AA 71 04 00 00 00 00 00 CE 01 0E 00 00 00 00 " + kTail +
    " AA 7C 01 00 01 00 04 00 22 00 1E 0C 03 00 00 " + kTail;
inline const std::string kCmd7ctb = "AA 71 03 00 00 00 00 00 CE 01 0E 00 00 00 00 " + kTail;
inline const std::string kCmd71 = "AA 71 01 00 00 00 AD 03 1F 01 E0 00 00 00 AD " + kTail;
inline const std::string kCmd71tp = "AA 71 03 00 E9 00 47 02 3D 01 99 00 E9 00 47 " + kTail;
inline const std::string kClockOff = "AA 9B 00 " + kTail;
inline const std::string kD0 = "AA D0 " + kTail;

inline std::string byte_hex(unsigned b) { return to_hex(std::vector<std::uint8_t>{std::uint8_t(b)}); }
inline std::string word_hex(unsigned v) {
    std::vector<std::uint8_t> out;
    sim::put16(out, v);
    return to_hex(out);
}

inline std::string picture(unsigned n) { return "AA 70 " + byte_hex(n) + " " + kTail; }

// Region copy of the I/O page's indicator row: (j, 151)-(k, 232) of picture `pic` to (j, 151).
inline std::string region(unsigned pic, unsigned j, unsigned k) {
    return "AA 71 " + byte_hex(pic) + " " + word_hex(j) + " 00 97 " + word_hex(k) + " 00 E8 " +
           word_hex(j) + " 00 97 " + kTail;
}

// The text pad's line key answer: region copy from picture 2 and the text input request.
inline std::string line_request(unsigned group, unsigned code) {
    return "AA 71 02 00 00 00 AD 03 1F 01 E0 00 00 00 AD " + kTail + " AA 7C 02 " +
           byte_hex(group) + " " + byte_hex(code) +
           " 00 02 00 D8 00 EF 10 00 00 00 F8 00 00 D8 00 B6 " + kTail;
}

// The three lines of the text pad, each 16 characters, as three text frames.
inline std::string lines(const std::string& l1, const std::string& l2, const std::string& l3) {
    const auto line = [](const char* pos, const std::string& text) {
        std::string padded = text;
        padded.resize(16, ' ');
        return std::string("AA 55 ") + pos + " " +
               to_hex(std::vector<std::uint8_t>(padded.begin(), padded.end())) + " " + kTail;
    };
    return line("01 8D 00 D5", l1) + " " + line("01 8D 01 11", l2) + " " + line("01 8D 01 4D", l3);
}

// The counter's text frame at (506, 105) for a value of three digits, then the 0xD0 frame.
inline std::string counter(unsigned value) {
    const std::string digits = {char('0' + value / 100), char('0' + value / 10 % 10),
                                char('0' + value % 10)};
    return "AA 55 01 FA 00 69 " + to_hex(std::vector<std::uint8_t>(digits.begin(), digits.end())) +
           " " + kTail + " " + kD0;
}

// The clock face restored and the three hands drawn with these hand values.
inline std::string hands(unsigned hour, unsigned minute, unsigned second) {
    const std::string end = " 01 92 00 ED " + kTail;
    return kCmd71tp + " AA 9E 00 00 04 01 C1 00 DD 01 EE 01 5A 01 D7 01 31 " + word_hex(hour) +
           end + " AA 9E 00 00 04 01 7F 00 C5 01 AB 01 5A 01 96 01 31 " + word_hex(minute) +
           end + " AA 9E 00 00 04 01 4F 00 BA 01 76 01 5A 01 64 01 31 " + word_hex(second) + end;
}

// Joins frames with blanks, skipping empty ones.
inline std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += " ";
        out += p;
    }
    return out;
}

class PagesBoard : public testing_support::BootedBoard {
protected:
    // The display sends the frame `body` (command byte first; head and tail are added); returns
    // the board's answer as hex: what it sent from then until 2 ms passed without a byte after
    // the loop had taken the report.
    std::string report(const std::string& body) {
        const auto bytes = parse_hex(body);
        const std::size_t from = mark();
        board.display().send_frame(bytes.at(0), std::span(bytes).subspan(1));
        const std::size_t on_line = bytes.size() + 5;
        const bool taken = run_until(
            [&] {
                return from_display_since(from) >= on_line && global("RXAAOK") == 0 &&
                       global("RXFRMOK") == 0;
            },
            sim::milliseconds(20), sim::microseconds(50));
        EXPECT_TRUE(taken) << "the report " << body << " was not taken";
        wait_quiet(from, sim::milliseconds(2), sim::milliseconds(200), sim::milliseconds(2));
        return to_hex(sent_since(from));
    }

    std::size_t from_display_since(std::size_t from) const {
        std::size_t n = 0;
        const auto& traffic = display_line.traffic();
        for (std::size_t t = from; t < traffic.size(); ++t) n += traffic[t].from_board ? 0 : 1;
        return n;
    }

    bool timer_running() { return (m().read32(kT0tcr) & 1) != 0; }

    // Puts the board on `page` with the tick timer started or stopped, the quarter-second count
    // at its start, so that no periodic frame falls into the next answer.
    void set_page(std::uint32_t page, bool timer) {
        call(timer ? "Enable_Timer0" : "Disable_Timer0", {});
        set_global("WINFLG", page);
        set_global("RTC250", 0);
    }

    // Everything the pages keep, in one line: compared before and after a report that must
    // change nothing.
    std::string state() {
        std::ostringstream s;
        for (const char* g : {"WINFLG", "LED1", "LED2", "LED3", "LED4", "JDQ1", "JDQ2", "JDQ3",
                              "JDQ4", "KEY1", "KEY2", "KEY3", "DNUM", "DSPNUM", "RTCOLD", "HRNUM",
                              "MINNUM", "SECNUM", "QQ", "ZZ"}) {
            s << g << "=" << global(g) << " ";
        }
        s << "dat=" << to_hex(m().global_bytes("dat"));
        s << " timer=" << timer_running() << " outputs=";
        for (unsigned n = 1; n <= 4; ++n) s << board.io().led(n);
        for (unsigned n = 1; n <= 4; ++n) s << board.io().relay(n);
        return s.str();
    }
};

}  // namespace pages_test
