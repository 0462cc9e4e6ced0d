/*
 * Plays the boot loader's side of a serial dialogue, one byte at a time, and acts on the simulated
 * memory and CPU. receive() hands bytes to take(), which echoes them and gathers a line; line()
 * routes it by the current phase to the handshake, a W data block, the host's reply to an R block,
 * or command(). Answers go out through write_line(), which stamps each character with its end time
 * on the line. The dialogue lives in state_, so a snapshot can fall between two bytes of a block.
 * reset() comes first: until it has made the loader active, received bytes are ignored.
 */
#include "sim/chip/isp.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace sim {

namespace {

constexpr unsigned kLineBytes = 45;
constexpr unsigned kBlockLines = 20;
constexpr std::size_t kMaxLine = 256;  // longer input lines are cut (the chip's buffer is small)

// Splits at spaces only, and a run of spaces counts as one, so leading, trailing or doubled spaces
// yield no empty words. An empty or blank line gives an empty vector.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Takes unsigned decimal only: from_chars refuses a sign, a leading space and a value over 32
// bits, and the end check refuses trailing characters. "12a" fails, though value is by then 12, so
// callers must look at the result first.
bool number(const std::string& word, std::uint32_t& value) {
    if (word.empty()) return false;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc{} && end == word.data() + word.size();
}

// Six bits become a printable character from '!' to '_'. Zero becomes a backtick instead of a
// space, so an encoded line holds no spaces that could be lost at its end.
char uu_char(unsigned six) { return six == 0 ? '`' : static_cast<char>(' ' + six); }

// The first character carries the byte count, then each three bytes become four characters. The
// bytes of "Cat" (43 61 74 hex) give "#0V%T": '#' for 3, then 16, 54, 5 and 52. A short last group
// is filled with zero bits, and the count tells the reader what to drop. n must stay below 64 to
// fit the count character.
std::string uu_encode(const std::uint8_t* bytes, std::size_t n) {
    std::string s(1, uu_char(static_cast<unsigned>(n)));
    for (std::size_t i = 0; i < n; i += 3) {
        const unsigned b0 = bytes[i];
        const unsigned b1 = i + 1 < n ? bytes[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? bytes[i + 2] : 0;
        s += uu_char(b0 >> 2);
        s += uu_char(((b0 & 3) << 4) | (b1 >> 4));
        s += uu_char(((b1 & 15) << 2) | (b2 >> 6));
        s += uu_char(b2 & 63);
    }
    return s;
}

// A uuencoded line: its bytes, or false for a line that is not one.
bool uu_decode(const std::string& line, std::vector<std::uint8_t>& out) {
    out.clear();
    if (line.empty()) return false;
    // The mask folds the backtick (96 - 32 = 64) to 0, so both spellings of zero, backtick and
    // space, decode alike.
    const auto six = [](char c) { return static_cast<unsigned>(c - ' ') & 63; };
    const unsigned n = six(line[0]);
    // Guards the indexing below: n bytes need the count character plus four characters for each
    // started group of three, so 45 bytes need 61 characters and 1 byte needs 5. Characters beyond
    // that are ignored, which leaves room for a per-line check character.
    if (n > kLineBytes || line.size() < 1 + (n + 2) / 3 * 4) return false;
    for (unsigned i = 0; i < n; i += 3) {
        const std::size_t at = 1 + i / 3 * 4;
        const unsigned c0 = six(line[at]), c1 = six(line[at + 1]), c2 = six(line[at + 2]), c3 = six(line[at + 3]);
        out.push_back(static_cast<std::uint8_t>((c0 << 2) | (c1 >> 4)));
        if (i + 1 < n) out.push_back(static_cast<std::uint8_t>(((c1 & 15) << 4) | (c2 >> 2)));
        if (i + 2 < n) out.push_back(static_cast<std::uint8_t>(((c2 & 3) << 6) | c3));
    }
    return true;
}

}  // namespace

Isp::Isp(Machine& machine) : machine_(machine) {}

// Starts a new session. The entry pin, wrote_flash and the resend count survive, since they
// describe the board and the history and not the dialogue. The CPU is held here when the loader is
// entered; go() is what lets it run again.
bool Isp::reset() {
    // An ELF image is loaded as a debugger loads it, without the checksum word that the
    // flashable files carry: it counts as valid until the boot loader has written flash.
    const bool loaded_elf = machine_.image().format == Image::Format::Elf && !state_.wrote_flash;
    // Once the loader has written flash, an ELF image loses its exemption and must pass the vector
    // checksum like the others.
    const bool valid = loaded_elf || vector_sum(machine_.image().flash) == 0;
    state_.active = state_.pin_low || !valid;
    state_.phase = Phase::Sync;
    state_.echo = true;
    state_.unlocked = false;
    state_.baud = 115200;
    // Zero means an idle line: write_line() raises it to the current time before the next
    // character.
    state_.line_free = 0;
    state_.input.clear();
    std::fill(state_.prepared.begin(), state_.prepared.end(), false);
    state_.want_sum = false;
    state_.block.clear();
    if (state_.active) {
        machine_.hold_cpu(true);
        note(std::string("boot loader: in-system programming on UART0 (") +
             (state_.pin_low ? "P2.10 held low" : "no valid program: the vector checksum does not add up") + ")");
    }
    return state_.active;
}

void Isp::note(const std::string& text) {
    if (note_) note_(machine_.now(), text);
}

void Isp::receive(const std::vector<std::uint8_t>& bytes) {
    for (const std::uint8_t b : bytes) {
        if (!state_.active) return;  // after G the bytes are the program's
        take(b);
    }
}

void Isp::write_line(const std::string& text) {
    // Characters go back to back from now, or after what is still on the line.
    const Time character = seconds(10.0 / state_.baud);
    // An idle line starts at the current time, a busy one carries on from the end of the last
    // queued character. Without this, an answer made while earlier text is still going out would
    // overlap it.
    state_.line_free = std::max(state_.line_free, machine_.now());
    for (const char c : text) {
        state_.line_free += character;
        if (sender_) sender_(state_.line_free, static_cast<std::uint8_t>(c));
    }
}

void Isp::answer(const std::string& text) { write_line(text + "\r\n"); }

// Before synchronisation nothing is echoed or stored. Afterwards each byte is echoed before it is
// acted on, so the echo of a line comes ahead of its answer, and the line "A 0" is itself still
// echoed in full.
void Isp::take(std::uint8_t byte) {
    if (state_.phase == Phase::Sync) {
        // Autobaud: only a '?' counts; anything else is noise on the way to it.
        if (byte == '?') {
            answer("Synchronized");
            state_.phase = Phase::SyncWord;
            state_.input.clear();
        }
        return;
    }
    if (state_.echo) write_line(std::string(1, static_cast<char>(byte)));
    if (byte == '\n') {
        std::string text;
        // Empties the buffer before the line is handled, so the next byte starts a fresh line
        // whatever phase line() moves to.
        text.swap(state_.input);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        line(text);
        return;
    }
    // Characters past the limit are echoed but dropped, and the line still ends at its LF. check()
    // holds a restored state to the same limit.
    if (state_.input.size() < kMaxLine) state_.input += static_cast<char>(byte);
}

// Runs one complete line, without its line end, in the current phase. Besides the handshake, two
// phases can fall back to command(): a host that gives up a W or R just sends its next command,
// and that same line is executed.
void Isp::line(const std::string& text) {
    switch (state_.phase) {
    // take() handles this phase itself, so no line arrives here in it.
    case Phase::Sync:
        return;
    case Phase::SyncWord:
        if (text == "Synchronized") {
            answer("OK");
            state_.phase = Phase::Crystal;
        } else {
            state_.phase = Phase::Sync;  // not synchronised: wait for the next '?'
        }
        return;
    case Phase::Crystal: {
        std::uint32_t khz = 0;
        // Any number that fits in 32 bits will do; it appears in the note and sets no timing.
        if (number(text, khz)) {
            answer("OK");
            state_.phase = Phase::Command;
            note("boot loader: synchronised, crystal " + text + " kHz");
        } else {
            state_.phase = Phase::Sync;
        }
        return;
    }
    case Phase::Command:
        command(text);
        return;
    case Phase::WriteData: {
        if (state_.want_sum) {
            std::uint32_t sum = 0;
            std::uint32_t want = 0;
            // A block has at most 900 bytes, so the sum stays below 229501 and cannot overflow.
            for (const std::uint8_t b : state_.block) want += b;
            if (number(text, sum) && sum == want) {
                // RAM changes only after the sum has matched. Address and remaining count then
                // move together, so their sum stays the end of the range that W checked; on a
                // mismatch neither moves, and the resent block lands in the same place.
                machine_.write_bytes(state_.write_address, state_.block);
                state_.write_address += static_cast<std::uint32_t>(state_.block.size());
                state_.write_left -= static_cast<std::uint32_t>(state_.block.size());
                answer("OK");
            } else {
                ++state_.resends;
                note("boot loader: W block of " + std::to_string(state_.block.size()) + " bytes at " +
                     std::to_string(state_.write_address) + ": checksum " + text + ", the bytes add up to " +
                     std::to_string(want) + "; RESEND");
                answer("RESEND");
            }
            state_.block.clear();
            state_.block_lines = 0;
            state_.want_sum = false;
            // After RESEND write_left is still above zero, so the phase stays and the next line is
            // read as data again.
            if (state_.write_left == 0) state_.phase = Phase::Command;
            return;
        }
        std::vector<std::uint8_t> bytes;
        if (!uu_decode(text, bytes)) {
            // Not a data line: the write ends here, nothing of this block written.
            note("boot loader: W ended by a line that is not uuencoded data");
            state_.block.clear();
            state_.block_lines = 0;
            state_.phase = Phase::Command;
            // Blocks already acknowledged stay in RAM. An empty line also gets here, ends the
            // write and is then ignored as a command.
            command(text);
            return;
        }
        // block never grows past write_left, so this cannot wrap. Bytes beyond the announced count
        // are dropped and do not enter the sum: a 6-byte line for a W of 4 adds 4 bytes.
        const std::size_t room = state_.write_left - state_.block.size();
        state_.block.insert(state_.block.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
        ++state_.block_lines;
        // A sum is due after 20 lines or when the count is reached. With full lines, 1024 bytes
        // come as 20 lines (900 bytes), a sum, then lines of 45, 45 and 34 bytes and a second sum.
        if (state_.block_lines == kBlockLines || state_.block.size() == state_.write_left) state_.want_sum = true;
        return;
    }
    case Phase::ReadAnswer:
        // Only "OK" moves past the block. "RESEND" leaves the address and count alone, so
        // send_read_block() below reads and sends the same range again.
        if (text == "OK") {
            state_.read_address += state_.read_block_bytes;
            state_.read_left -= state_.read_block_bytes;
        } else if (text != "RESEND") {
            state_.phase = Phase::Command;
            command(text);
            return;
        }
        if (state_.read_left == 0) {
            state_.phase = Phase::Command;
            return;
        }
        send_read_block();
        return;
    }
}

// The 64-bit parameters keep the sum from wrapping: address 0xFFFFFFFC with count 8 would come to
// 4 in 32 bits and pass. A count of 0 is accepted, also right at the end of RAM.
bool Isp::in_ram(std::uint64_t address, std::uint64_t count) const {
    return address >= kRamBase && address + count <= std::uint64_t{kRamBase} + kRamSize;
}

bool Isp::in_flash(std::uint64_t address, std::uint64_t count) const {
    return address + count <= kFlashSize;
}

// Sends up to 900 bytes as lines of 45 and then their sum, but does not advance: it records the
// size in read_block_bytes, and line() moves on when the host confirms. Callers make sure
// read_left is above zero.
void Isp::send_read_block() {
    const std::uint32_t n = std::min<std::uint32_t>(state_.read_left, kLineBytes * kBlockLines);
    const auto bytes = machine_.read_bytes(state_.read_address, n);
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < n; i += kLineBytes) {
        const std::uint32_t k = std::min<std::uint32_t>(kLineBytes, n - i);
        answer(uu_encode(bytes.data() + i, k));
    }
    for (const std::uint8_t b : bytes) sum += b;
    answer(std::to_string(sum));
    state_.read_block_bytes = n;
    state_.phase = Phase::ReadAnswer;
}

// Hands the CPU to the program. Both registers are set before the hold is released, so that the
// first instruction already sees them. With active cleared, receive() ignores what follows on the
// line.
void Isp::go(std::uint32_t address) {
    state_.active = false;
    if (address == kFlashBase) {
        // The vector table: the program starts through it, as from a reset.
        machine_.set_reg(13, machine_.image().word(0) & ~3u);
        machine_.set_reg(15, machine_.image().word(4) | 1u);
    } else {
        machine_.set_reg(13, kStackTop);
        machine_.set_reg(15, address | 1u);
    }
    machine_.hold_cpu(false);
    note("boot loader: go to " + std::to_string(address) + " (Thumb)");
}

// Parses every parameter first, then checks and runs one command. Where several checks apply, the
// first that fails decides the return code, so their order is part of the behaviour the host sees.
void Isp::command(const std::string& text) {
    const auto w = words(text);
    if (w.empty()) return;  // an empty line is no command
    std::vector<std::uint32_t> p;
    for (std::size_t i = 1; i < w.size(); ++i) {
        std::uint32_t v = 0;
        if (w[0] == "G" && i == 2) break;  // the mode letter
        // This comes before the command letter is looked at, so "Z x" answers PARAM_ERROR while "Z
        // 1" answers INVALID_COMMAND.
        if (!number(w[i], v)) {
            code(kParamError);
            return;
        }
        p.push_back(v);
    }
    const std::string& c = w[0];
    // Both helpers send the error code themselves when they return false, so the caller must
    // return without answering again.
    const auto want = [&](std::size_t n) {
        if (p.size() == n && w.size() == n + 1) return true;
        code(kParamError);
        return false;
    };
    const auto sectors = [&](std::uint32_t first, std::uint32_t last) {
        // Keeps later indexing of prepared in range, and refuses a reversed range, which the loops
        // would otherwise take as empty and report as a success.
        if (first >= kSectors || last >= kSectors || last < first) {
            code(kInvalidSector);
            return false;
        }
        return true;
    };
    unsigned result = kSuccess;
    if (c == "U") {
        if (!want(1)) return;
        // A wrong code also locks a loader that was unlocked before.
        state_.unlocked = p[0] == kUnlockCode;
        result = state_.unlocked ? kSuccess : kInvalidCode;
        code(result);
    } else if (c == "A") {
        if (!want(1)) return;
        if (p[0] > 1) {
            code(kParamError);
            return;
        }
        state_.echo = p[0] == 1;
        code(kSuccess);
    } else if (c == "B") {
        if (!want(2)) return;
        static constexpr std::array<std::uint32_t, 8> rates = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
        if (std::find(rates.begin(), rates.end(), p[0]) == rates.end() && p[0] != 230400) {
            code(kInvalidBaudRate);
            return;
        }
        if (p[1] != 1 && p[1] != 2) {
            code(kInvalidStopBit);
            return;
        }
        code(kSuccess);
        state_.baud = p[0];  // after the answer, which goes at the old rate
    } else if (c == "W") {
        if (!want(2)) return;
        // Alignment, then mapping, then count: "W 268435969 6" is wrong in address and count, and
        // answers ADDR_ERROR.
        if (p[0] % 4 != 0) result = kAddrError;
        else if (!in_ram(p[0], p[1])) result = kAddrNotMapped;
        else if (p[1] % 4 != 0) result = kCountError;
        code(result);
        // A count of 0 succeeds and stays in the command phase, as there is no data or sum to wait
        // for.
        if (result == kSuccess && p[1] > 0) {
            state_.write_address = p[0];
            state_.write_left = p[1];
            state_.block.clear();
            state_.block_lines = 0;
            state_.want_sum = false;
            state_.phase = Phase::WriteData;
        }
    } else if (c == "R") {
        if (!want(2)) return;
        // The range must lie wholly in one memory.
        if (p[0] % 4 != 0) result = kAddrError;
        else if (!in_ram(p[0], p[1]) && !in_flash(p[0], p[1])) result = kAddrNotMapped;
        else if (p[1] % 4 != 0) result = kCountError;
        code(result);
        if (result == kSuccess && p[1] > 0) {
            state_.read_address = p[0];
            state_.read_left = p[1];
            send_read_block();
        }
    } else if (c == "P") {
        if (!want(2) || !sectors(p[0], p[1])) return;
        // Adds to the sectors prepared earlier; an erase, a copy or a reset clears them all.
        for (std::uint32_t s = p[0]; s <= p[1]; ++s) state_.prepared[s] = true;
        code(kSuccess);
    } else if (c == "E") {
        if (!want(2) || !sectors(p[0], p[1])) return;
        if (!state_.unlocked) result = kCmdLocked;
        // The result test stops the loop at the first unprepared sector, and skips it altogether
        // when the loader is locked.
        for (std::uint32_t s = p[0]; result == kSuccess && s <= p[1]; ++s) {
            if (!state_.prepared[s]) result = kSectorNotPrepared;
        }
        if (result == kSuccess) {
            // Sectors become a byte range: "E 2 3" erases 8192 bytes from offset 8192.
            machine_.erase_flash(p[0] * kSectorSize, (p[1] - p[0] + 1) * kSectorSize);
            state_.wrote_flash = true;
            std::fill(state_.prepared.begin(), state_.prepared.end(), false);
            note("boot loader: sectors " + std::to_string(p[0]) + " to " + std::to_string(p[1]) + " erased");
        }
        code(result);
    } else if (c == "I") {
        if (!want(2) || !sectors(p[0], p[1])) return;
        const auto& flash = machine_.image().flash;
        for (std::uint32_t a = p[0] * kSectorSize; a < (p[1] + 1) * kSectorSize; ++a) {
            if (flash[a] != 0xFF) {
                // Two numbers follow the code: the offset of the byte itself, counted from the
                // start of flash, and the little-endian word around it. A first byte at 4098
                // answers 4098 and the word at 4096.
                const std::uint32_t word = a & ~3u;
                code(kSectorNotBlank);
                answer(std::to_string(a));
                // The cast keeps the top byte's shift unsigned; as an int, a byte of 0x80 or more
                // would reach the sign bit.
                answer(std::to_string(flash[word] | flash[word + 1] << 8 | flash[word + 2] << 16 |
                                      static_cast<std::uint32_t>(flash[word + 3]) << 24));
                return;
            }
        }
        code(kSuccess);
    } else if (c == "C") {
        if (!want(3)) return;
        const std::uint32_t dst = p[0], src = p[1], n = p[2];
        // The start addresses are tested with length 1 before the count, and the full ranges after
        // it. A bad count therefore answers COUNT_ERROR even near the end of memory, and only a
        // valid count that runs over the end answers NOT_MAPPED.
        if (!state_.unlocked) result = kCmdLocked;
        else if (dst % 256 != 0) result = kDstAddrError;
        else if (!in_flash(dst, 1)) result = kDstAddrNotMapped;
        else if (src % 4 != 0) result = kSrcAddrError;
        else if (!in_ram(src, 1)) result = kSrcAddrNotMapped;
        else if (n != 256 && n != 512 && n != 1024 && n != 4096) result = kCountError;
        else if (!in_flash(dst, n)) result = kDstAddrNotMapped;
        else if (!in_ram(src, n)) result = kSrcAddrNotMapped;
        // Covers each sector the copy touches: 512 bytes to 3840 end at 4351, so sectors 0 and 1
        // must both be prepared. The result test comes first, so n is at least 256 when the end is
        // computed.
        for (std::uint32_t s = dst / kSectorSize; result == kSuccess && s <= (dst + n - 1) / kSectorSize; ++s) {
            if (!state_.prepared[s]) result = kSectorNotPrepared;
        }
        if (result == kSuccess) {
            machine_.program_flash(dst, machine_.read_bytes(src, n));
            state_.wrote_flash = true;
            std::fill(state_.prepared.begin(), state_.prepared.end(), false);
        }
        code(result);
    } else if (c == "M") {
        if (!want(3)) return;
        const std::uint32_t a = p[0], b = p[1], n = p[2];
        const auto mapped = [&](std::uint32_t x) { return in_ram(x, n) || in_flash(x, n); };
        if (a % 4 != 0) result = kSrcAddrError;
        else if (b % 4 != 0) result = kDstAddrError;
        else if (!mapped(a)) result = kSrcAddrNotMapped;
        else if (!mapped(b)) result = kDstAddrNotMapped;
        else if (n % 4 != 0) result = kCountError;
        if (result != kSuccess) {
            code(result);
            return;
        }
        // Both reads ask for n bytes, which the mismatch call relies on, as it takes no end for y.
        // With n of 0 both are empty and compare equal.
        const auto x = machine_.read_bytes(a, n), y = machine_.read_bytes(b, n);
        const auto diff = std::mismatch(x.begin(), x.end(), y.begin());
        if (diff.first == x.end()) {
            code(kSuccess);
        } else {
            code(kCompareError);
            // The offset counts from the start of the two ranges and is rounded down to a word: a
            // first difference at byte 6 answers 4.
            answer(std::to_string((diff.first - x.begin()) & ~3));
        }
    } else if (c == "J") {
        if (!want(0)) return;
        code(kSuccess);
        answer(std::to_string(kPartId));
    } else if (c == "K") {
        if (!want(0)) return;
        code(kSuccess);
        answer(std::to_string(kBootMinor));
        answer(std::to_string(kBootMajor));
    } else if (c == "N") {
        if (!want(0)) return;
        code(kSuccess);
        for (const std::uint32_t word : {0x51EDu, 0x0A17u, 0x1751u, 0x0001u}) answer(std::to_string(word));
    } else if (c == "G") {
        // Exactly one address and one mode word: the parse loop stopped before the mode, so p
        // holds the address alone.
        if (w.size() != 3 || p.size() != 1) {
            code(kParamError);
            return;
        }
        const std::uint32_t a = p[0];
        if (w[2] != "T") result = kParamError;
        else if (!state_.unlocked) result = kCmdLocked;
        else if (a % 2 != 0) result = kAddrError;
        else if (!in_ram(a, 2) && !in_flash(a, 2)) result = kAddrNotMapped;
        // Answered before go(), so the host gets its return code before the program takes over.
        code(result);
        if (result == kSuccess) go(a);
    } else {
        code(kInvalidCommand);
    }
    // Reached by commands that ran to the end of their branch; those that returned early, such as
    // a B with a refused rate, leave no note here.
    if (c != "W" && c != "R") note("boot loader: " + text + ": " + std::to_string(result));
}

void Isp::check(const State& s) const {
    const auto need = [](bool ok, const char* what) { require(ok, std::string("boot loader: ") + what); };
    need(s.phase <= Phase::ReadAnswer, "a phase it does not know");
    // write_line() divides by the rate, so zero must not get in.
    need(s.baud >= 1200 && s.baud <= 230400, "a line rate it does not take");
    need(s.input.size() <= kMaxLine, "a line longer than it keeps");
    need(s.block.size() <= 20 * 45 && s.block_lines <= 20, "a block of more than twenty lines");
    // The blocks still to come are written with no further range check, so the rest of the range
    // has to be proved here, as command() does when a W starts. The read below is held to the same
    // rule.
    need(s.phase != Phase::WriteData || in_ram(s.write_address, s.write_left), "a write outside RAM");
    need(s.phase != Phase::ReadAnswer || in_ram(s.read_address, s.read_left) || in_flash(s.read_address, s.read_left),
         "a read outside memory");
}

void Isp::restore(const State& s) {
    // Checked before the assignment, so a refused snapshot leaves the current state as it was.
    check(s);
    state_ = s;
}

}  // namespace sim
