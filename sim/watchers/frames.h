// The display protocol's framing: frames cut out of a byte stream, built for sending, and
// described in one line for people.
//
// On the wire every frame is the head AA, a command byte, zero or more parameters (16-bit
// numbers high byte first) and the tail CC 33 C3 3C. There is no length field: a frame ends at
// the first place where the last four bytes after the head are the tail and at least one byte
// (the command) comes before them. While a frame is being collected, AA is an ordinary byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/core/time.h"

namespace sim {

inline constexpr std::uint8_t kFrameHead = 0xAA;
inline constexpr std::array<std::uint8_t, 4> kFrameTail = {0xCC, 0x33, 0xC3, 0x3C};

// Who put a frame on the line. The same command byte means different things in the two
// directions (0x7C: text input request / text report; 0x9B: clock frame / clock report).
enum class Origin : std::uint8_t { Unknown, Board, Display };

struct Frame {
    Time start = 0;  // the head byte (its start, if the caller knew it)
    Time end = 0;    // the last byte taken (its end)
    std::uint8_t command = 0;
    std::vector<std::uint8_t> params;  // between the command byte and the tail
    bool complete = true;              // false: no tail came within the splitter's bound
    Origin origin = Origin::Unknown;

    // The frame as it was on the wire: head, command, parameters and, if complete, the tail.
    std::vector<std::uint8_t> bytes() const;
};

// A byte seen outside any frame.
struct StrayByte {
    Time start = 0;
    Time end = 0;
    std::uint8_t byte = 0;
};

// Cuts frames out of one direction of a line, byte by byte.
class FrameSplitter {
public:
    // Longest frame on the wire, head included, before it is given up as broken.
    static constexpr std::size_t kDefaultLimit = 4096;

    using Item = std::variant<Frame, StrayByte>;

    explicit FrameSplitter(Origin origin = Origin::Unknown, std::size_t limit = kDefaultLimit);

    // Takes one byte. Returns the frame this byte completed, the frame it made too long (marked
    // incomplete; the splitter is idle again afterwards), or the byte itself if it came outside
    // a frame. Returns nothing while a frame is still being collected.
    std::optional<Item> push(Time start, Time end, std::uint8_t byte);
    std::optional<Item> push(Time at, std::uint8_t byte) { return push(at, at, byte); }

    // Every item that `bytes`, all at time `at`, produce in order.
    std::vector<Item> push_all(Time at, std::span<const std::uint8_t> bytes);

    bool collecting() const { return collecting_; }
    // The bytes after the head of the frame being collected.
    const std::vector<std::uint8_t>& pending() const { return body_; }

    // Ends the frame being collected as an incomplete one (at the end of a recording). A head
    // with nothing after it gives nothing.
    std::optional<Frame> flush();

    void reset();

    // Whether `from` holds what this splitter could be collecting (nothing when idle, less than
    // its limit, times in order).
    bool could_hold(const FrameSplitter& from) const {
        return (from.collecting_ || from.body_.empty()) && from.body_.size() < limit_ &&
               (!from.collecting_ || from.start_ <= from.last_);
    }
    // Takes up what `from` is collecting; the origin and the limit stay this splitter's own.
    void resume(const FrameSplitter& from) {
        collecting_ = from.collecting_;
        start_ = from.start_;
        last_ = from.last_;
        body_ = from.body_;
    }
    // What is being collected (the origin and the limit are the splitter's own).
    template <class S, class F>
    static void fields(S& s, F&& f) {
        f(s.collecting_, s.start_, s.last_, s.body_);
    }

private:
    Frame take(bool complete, Time end);

    Origin origin_;
    std::size_t limit_;
    bool collecting_ = false;
    Time start_ = 0;
    Time last_ = 0;  // end of the last byte taken
    std::vector<std::uint8_t> body_;  // command, parameters and what arrived of the tail
};

// Builds a frame for sending: head, command, parameters, tail.
std::vector<std::uint8_t> make_frame(std::uint8_t command, std::span<const std::uint8_t> params);
std::vector<std::uint8_t> make_frame(std::uint8_t command, std::initializer_list<std::uint8_t> params);

// Appends a 16-bit number, high byte first.
void put16(std::vector<std::uint8_t>& out, unsigned value);
// Reads the 16-bit number at `at`, high byte first.
unsigned get16(std::span<const std::uint8_t> bytes, std::size_t at);

// "AA 70 0E" for {0xAA, 0x70, 0x0E}.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The bytes of a hex string; blanks between the pairs are optional. Throws
// std::invalid_argument on anything but hex digits and blanks, or an odd digit count.
std::vector<std::uint8_t> parse_hex(std::string_view text);

// The hands that the board draws, told apart by the rectangle of their hand frame.
enum class HandKind : std::uint8_t { Other, Hour, Minute, Second };
// The hand of a hand frame (0x9E) by its parameters; Other if it is none of the three.
HandKind hand_kind(std::span<const std::uint8_t> params);
const char* hand_name(HandKind kind);

// What a text input request (0x7C from the board) asks for, by its first parameter: a line of
// text (2, the text pad's lines) or a time (1); the display brings its keypad for either.
enum class TextInput : std::uint8_t { Other, Text, Time };
TextInput text_input(std::span<const std::uint8_t> request);

// Whether the frame carries the display's write-enable key (0xE0 and 0xE7, at parameters 0..3):
// people watching the link see that it was sent, never its bytes.
bool carries_key(const Frame& frame);

// What a frame does, in words: "show picture 14", "key report group 0x00 code 4".
std::string meaning(const Frame& frame);

// A frame told for people, all from one reading of it.
struct FrameDescription {
    std::string wire;     // every byte as on the wire, the write-enable key as ** ** ** **
    std::string meaning;  // meaning(frame)
    std::string text;     // the first 48 bytes of `wire`, two blanks and the meaning
};
FrameDescription description(const Frame& frame);
// The frame's bytes, two blanks and its meaning: "AA 70 0E CC 33 C3 3C  show picture 14".
std::string describe(const Frame& frame);
std::string describe(const StrayByte& stray);
std::string describe(const FrameSplitter::Item& item);

}  // namespace sim
