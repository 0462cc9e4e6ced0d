// The protocol's framing: cutting frames out of a byte stream, building them, describing them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/watchers/frames.h"

namespace sim {
namespace {

// "AA 70 0E CC 33 C3 3C" for a frame, "broken AA 01 02" for one without tail, "stray 41".
std::string render(const FrameSplitter::Item& item) {
    // An item is either a stray byte or a frame, so once this test has failed the std::get below
    // cannot throw. The single byte is wrapped in a vector because that is what to_hex prints.
    if (const auto* stray = std::get_if<StrayByte>(&item)) return "stray " + to_hex(std::vector{stray->byte});
    const Frame& f = std::get<Frame>(item);
    // For a broken frame bytes() gives just what was collected, with no tail made up: "AA 70 0E CC
    // 33" comes back with its half tail.
    return (f.complete ? "" : "broken ") + to_hex(f.bytes());
}

// Runs a whole stream through a fresh splitter and renders the items in order. The flush at the
// end is what brings out a frame still being collected; it gives nothing for a lone head, so that
// case yields an empty list.
std::vector<std::string> split(std::string_view hex, std::size_t limit) {
    FrameSplitter splitter(Origin::Unknown, limit);
    std::vector<std::string> out;
    for (const auto& item : splitter.push_all(0, parse_hex(hex))) out.push_back(render(item));
    if (auto rest = splitter.flush()) out.push_back(render(*rest));
    return out;
}

TEST(FrameSplitter, CutsFramesOutOfTheStream) {
    constexpr std::size_t kDefault = FrameSplitter::kDefaultLimit;
    struct Case {
        const char* what;
        const char* input;
        // Counts the whole frame, head and tail included. The seven bytes of "AA 70 0E CC 33 C3
        // 3C" just fit a limit of 7. With 8, a frame without tail breaks at AA 01 to 07, and 08
        // and 09, which follow no head, come out as stray bytes.
        std::size_t limit;
        std::vector<std::string> items;
    };
    // A tail counts only after a command byte. In "AA CC 33 C3 3C 78 CC 33 C3 3C" the first CC is
    // therefore the command, 33 C3 3C 78 are parameters, and the second tail ends the frame.
    const Case cases[] = {
        {"one frame", "AA 70 0E CC 33 C3 3C", kDefault, {"AA 70 0E CC 33 C3 3C"}},
        {"two frames back to back", "AA 70 00 CC 33 C3 3C AA 40 00 1F FF FF CC 33 C3 3C", kDefault,
         {"AA 70 00 CC 33 C3 3C", "AA 40 00 1F FF FF CC 33 C3 3C"}},
        {"stray bytes before, between and after", "41 AA 78 00 04 CC 33 C3 3C 0D 0A AA D0 CC 33 C3 3C 3C",
         kDefault,
         {"stray 41", "AA 78 00 04 CC 33 C3 3C", "stray 0D", "stray 0A", "AA D0 CC 33 C3 3C", "stray 3C"}},
        {"a head inside a frame is data", "AA 7C AA 01 CC 33 C3 3C", kDefault, {"AA 7C AA 01 CC 33 C3 3C"}},
        {"shortest frame: command and tail", "AA 78 CC 33 C3 3C", kDefault, {"AA 78 CC 33 C3 3C"}},
        {"a tail right after the head ends nothing", "AA CC 33 C3 3C 78 CC 33 C3 3C", kDefault,
         {"AA CC 33 C3 3C 78 CC 33 C3 3C"}},
        {"a false start of the tail is data", "AA 55 CC 33 CC 33 C3 3C", kDefault, {"AA 55 CC 33 CC 33 C3 3C"}},
        {"unfinished at the end of the stream", "AA 70 0E CC 33", kDefault, {"broken AA 70 0E CC 33"}},
        {"a lone head at the end gives nothing", "AA", kDefault, {}},
        {"too long: broken at the bound, the rest is stray until the next head",
         "AA 01 02 03 04 05 06 07 08 09 AA 70 0E CC 33 C3 3C", 8,
         {"broken AA 01 02 03 04 05 06 07", "stray 08", "stray 09", "AA 70 0E CC 33 C3 3C"}},
        {"a tail that arrives with the last byte allowed completes the frame", "AA 70 0E CC 33 C3 3C", 7,
         {"AA 70 0E CC 33 C3 3C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(split(c.input, c.limit), c.items);
    }
}

TEST(FrameSplitter, KeepsCommandParametersTimesAndOrigin) {
    FrameSplitter splitter(Origin::Board);
    const auto bytes = parse_hex("AA 71 0E 00 48 CC 33 C3 3C");
    std::optional<FrameSplitter::Item> last;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // Byte n starts at 100 * n microseconds and ends 87 later, which leaves a gap between
        // bytes, so a start taken for an end would show.
        const Time start = microseconds(100 * n);
        last = splitter.push(start, start + microseconds(87), bytes[n]);
        // Nothing may come out before the last tail byte (n = 8), and that same push must end the
        // collecting.
        EXPECT_EQ(last.has_value(), n + 1 == bytes.size()) << "byte " << n;
        EXPECT_EQ(splitter.collecting(), n + 1 < bytes.size()) << "byte " << n;
    }
    ASSERT_TRUE(last.has_value());
    const Frame& f = std::get<Frame>(*last);
    EXPECT_EQ(f.command, 0x71);
    EXPECT_EQ(to_hex(f.params), "0E 00 48");
    EXPECT_TRUE(f.complete);
    EXPECT_EQ(f.origin, Origin::Board);
    EXPECT_EQ(f.start, 0u);
    // The frame spans from the start of its head to the end of its last tail byte, the ninth,
    // which starts at 800.
    EXPECT_EQ(f.end, microseconds(800 + 87));

    // After the tail the splitter waits for a head again, so a byte that is none is handed out at
    // once with its own two times.
    const auto stray = splitter.push(microseconds(900), microseconds(987), 0x41);
    ASSERT_TRUE(stray.has_value());
    EXPECT_EQ(std::get<StrayByte>(*stray).start, microseconds(900));
    EXPECT_EQ(std::get<StrayByte>(*stray).end, microseconds(987));
}

TEST(FrameBuilding, FramesAndNumbersRoundTrip) {
    EXPECT_EQ(to_hex(make_frame(0x70, {0x0E})), "AA 70 0E CC 33 C3 3C");
    EXPECT_EQ(to_hex(make_frame(0xD0, {})), "AA D0 CC 33 C3 3C");

    std::vector<std::uint8_t> params;
    // The high byte goes first: 397 is 0x018D and becomes 01 8D.
    put16(params, 397);
    // 0x100D5 loses its top bit and goes out as 00 D5.
    put16(params, 0x10000 + 213);  // only the low 16 bits go out
    EXPECT_EQ(to_hex(params), "01 8D 00 D5");
    EXPECT_EQ(get16(params, 0), 397u);
    // The second argument is an offset in bytes, not the index of a number: the second number
    // starts at 2.
    EXPECT_EQ(get16(params, 2), 213u);

    FrameSplitter splitter;
    // Building and cutting must agree: the splitter has to give back the command and parameters
    // that make_frame wrapped.
    const auto items = splitter.push_all(0, make_frame(0x55, params));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<Frame>(items[0]).command, 0x55);
    EXPECT_EQ(std::get<Frame>(items[0]).params, params);

    // Lower case and missing spaces are accepted, but half a byte or a character that is no hex
    // digit throws.
    EXPECT_EQ(parse_hex("aa70 0e"), (std::vector<std::uint8_t>{0xAA, 0x70, 0x0E}));
    EXPECT_THROW(parse_hex("AA 7"), std::invalid_argument);
    EXPECT_THROW(parse_hex("AG"), std::invalid_argument);
}

// Turns hex into the single frame it must hold. The splitter is not flushed, so an unfinished
// frame gives no item and throws, as do stray bytes and a second frame; a mistyped case fails here
// instead of comparing the wrong thing.
Frame frame_of(std::string_view hex, Origin origin) {
    FrameSplitter splitter(origin);
    const auto items = splitter.push_all(0, parse_hex(hex));
    if (items.size() != 1 || !std::holds_alternative<Frame>(items[0])) {
        throw std::invalid_argument("not one frame: " + std::string(hex));
    }
    return std::get<Frame>(items[0]);
}

TEST(FrameDescription, SaysWhatEachFrameDoes) {
    constexpr auto kAny = Origin::Unknown;
    struct Case {
        const char* frame;
        Origin origin;
        const char* meaning;
    };
    // Numbers of two bytes have the high byte first: 02 F2 is 754. Clock bytes are read by their
    // hex digits: 09 12 31 is 2009-12-31. Attribute text has one more byte between its two
    // colours, which the meaning leaves out: 24 81 03 F8 00 FF FF gives size 36, flags 0x81,
    // 0x03F8 and 0xFFFF. Command 7C is a report if its fourth parameter counts the bytes after it
    // (05, then five characters), else a request; a known origin settles it when both would fit,
    // as with a count of 0.
    const Case cases[] = {
        {"AA 70 0E CC 33 C3 3C", kAny, "show picture 14"},
        {"AA 71 0E 00 48 00 97 00 96 00 E8 00 48 00 97 CC 33 C3 3C", kAny,
         "region copy pic 14 (72,151)-(150,232) to (72,151)"},
        {"AA 55 01 8D 00 D5 48 45 4C 4C 4F CC 33 C3 3C", kAny, "text at (397,213) \"HELLO\""},
        {"AA 55 00 00 00 00 41 FE 22 CC 33 C3 3C", kAny, "text at (0,0) \"A\\xFE\\\"\""},
        {"AA 98 02 3C 01 2B 24 81 03 F8 00 FF FF 2D 31 32 2E 35 CC 33 C3 3C", kAny,
         "attribute text at (572,299) size 36, 0x03F8 on 0xFFFF, flags 0x81 (background painted) \"-12.5\""},
        {"AA 98 00 0A 00 14 10 00 F8 00 00 00 1F 41 CC 33 C3 3C", kAny,
         "attribute text at (10,20) size 16, 0xF800 on 0x001F, flags 0x00 \"A\""},
        {"AA 40 00 1F D6 BA CC 33 C3 3C", kAny, "colours foreground 0x001F background 0xD6BA"},
        {"AA 9E 00 00 04 01 C1 00 DD 01 EE 01 5A 01 D7 01 31 02 F2 01 92 00 ED CC 33 C3 3C", kAny,
         "hand value 754 (hour) pivot (402,237)"},
        {"AA 9E 00 00 04 01 7F 00 C5 01 AB 01 5A 01 96 01 31 01 A3 01 92 00 ED CC 33 C3 3C", kAny,
         "hand value 419 (minute) pivot (402,237)"},
        {"AA 9B 5A CC 33 C3 3C", kAny, "clock query"},
        {"AA 9B 00 CC 33 C3 3C", kAny, "clock display off"},
        {"AA 9B FF 01 05 FF FF 00 D6 01 BD CC 33 C3 3C", kAny,
         "clock display on at (214,445), background 0xFFFF, settings 01 05 FF FF 00 D6 01 BD"},
        {"AA 9B FF 01 05 00 1F CC 33 C3 3C", kAny, "clock display on, background 0x001F, settings 01 05 00 1F"},
        {"AA 9B FF CC 33 C3 3C", kAny, "clock display on"},
        {"AA 9B 5A 09 12 31 04 12 34 56 CC 33 C3 3C", kAny, "clock report 12:34:56, 2009-12-31, weekday 04"},
        {"AA 78 00 04 CC 33 C3 3C", kAny, "key report group 0x00 code 4"},
        {"AA 7C 02 11 02 00 02 00 D8 00 EF 10 00 00 00 F8 00 00 D8 00 B6 CC 33 C3 3C", kAny,
         "text input request 02 11 02 on the text keypad, settings 00 02 00 D8 00 EF 10 00 00 00 F8 00 00 D8 00 B6"},
        {"AA 7C 01 00 01 00 04 00 22 00 1E 0C 03 00 00 CC 33 C3 3C", Origin::Board,
         "text input request 01 00 01 on the time keypad, settings 00 04 00 22 00 1E 0C 03 00 00"},
        {"AA 7C 07 00 00 CC 33 C3 3C", Origin::Board, "text input request 07 00 00"},
        {"AA 7C 02 11 CC 33 C3 3C", Origin::Board, "text frame, unexpected parameters 02 11"},
        {"AA 7C 02 11 02 05 48 45 4C 4C 4F CC 33 C3 3C", kAny, "text report 02 11 02, 5 chars \"HELLO\""},
        // The side a frame came from decides over its shape.
        {"AA 7C 02 11 02 00 CC 33 C3 3C", Origin::Board, "text input request 02 11 02 on the text keypad, settings 00"},
        {"AA 7C 02 11 02 00 CC 33 C3 3C", Origin::Display, "text report 02 11 02, 0 chars \"\""},
        {"AA E0 4A 5B 6C 7D 00 07 2A EF CC 33 C3 3C", kAny,
         "write enable, key ** ** ** **, settings 00 07 2A EF"},
        {"AA E7 4A 5B 6C 7D 09 12 31 23 59 59 CC 33 C3 3C", kAny,
         "set clock, key ** ** ** **, to 2009-12-31 23:59:59"},
        {"AA D0 CC 33 C3 3C", kAny, "end of number text"},
        {"AA D0 01 CC 33 C3 3C", kAny, "end of number text, unexpected parameters 01"},
        {"AA 70 CC 33 C3 3C", kAny, "show picture, unexpected parameters (none)"},
        {"AA 12 01 CC 33 C3 3C", kAny, "command 0x12 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(meaning(frame_of(c.frame, c.origin)), c.meaning);
    }

    // The bytes, two spaces, then the meaning.
    EXPECT_EQ(describe(frame_of("AA 70 0E CC 33 C3 3C", kAny)), "AA 70 0E CC 33 C3 3C  show picture 14");
    EXPECT_EQ(describe(StrayByte{0, 0, 0x41}), "41  stray byte");
    // The write-enable key never shows in a description, neither in the bytes nor the meaning.
    EXPECT_EQ(describe(frame_of("AA E0 4A 5B 6C 7D 00 07 2A EF CC 33 C3 3C", kAny)),
              "AA E0 ** ** ** ** 00 07 2A EF CC 33 C3 3C  write enable, key ** ** ** **, settings 00 07 2A EF");
    // Six bytes at three characters each, the space included, make the 18 compared: head, command
    // and the four hidden key bytes.
    EXPECT_EQ(describe(frame_of("AA E7 4A 5B 6C 7D 09 12 31 23 59 59 CC 33 C3 3C", kAny)).substr(0, 18),
              "AA E7 ** ** ** ** ");

    // frame_of would not do here, as its splitter has the default limit. With 8 the eighth byte
    // breaks the frame inside push_all, so no flush is needed.
    FrameSplitter splitter(kAny, 8);
    const auto items = splitter.push_all(0, parse_hex("AA 01 02 03 04 05 06 07"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(describe(items[0]), "AA 01 02 03 04 05 06 07  broken frame: no tail after 8 bytes");
}

TEST(FrameDescription, ReadsEachFrameOnceForAllItsParts) {
    // A 60-byte text: the one line shows its first 48 bytes, the wire all of them.
    std::string long_text = "AA 55 00 0A 00 14";
    // Head, command and four position bytes, then these 50 and the four of the tail make 60.
    for (int n = 0; n < 50; ++n) long_text += " 41";
    long_text += " CC 33 C3 3C";
    struct Case {
        const char* what;
        std::string frame;
        const char* wire;  // as on the wire, with the key hidden; nullptr: the frame's own bytes
        std::size_t shown;  // bytes the one line shows
    };
    // The key is the first four parameters. With only two after E0 there is no key to hide, so the
    // bytes show as they are and carries_key is false.
    const Case cases[] = {
        {"a short frame", "AA 70 0E CC 33 C3 3C", nullptr, 7},
        {"the key", "AA E0 4A 5B 6C 7D 00 07 CC 33 C3 3C", "AA E0 ** ** ** ** 00 07 CC 33 C3 3C", 12},
        {"too short for a key", "AA E0 4A 5B CC 33 C3 3C", nullptr, 8},
        {"a long frame", long_text, nullptr, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Frame f = frame_of(c.frame, Origin::Board);
        const FrameDescription d = description(f);
        const std::string wire = c.wire ? c.wire : to_hex(parse_hex(c.frame));
        // The wire form is never shortened, so the 60-byte frame has to appear in full here while
        // `text` below is cut.
        EXPECT_EQ(d.wire, wire);
        EXPECT_EQ(d.meaning, meaning(f));
        EXPECT_EQ(carries_key(f), c.wire != nullptr);
        const std::string more = f.bytes().size() > c.shown ? " ... (" + std::to_string(f.bytes().size()) + " bytes)" : "";
        // n bytes take 3 * n - 1 characters, as the last has no space after it: 143 for 48 bytes.
        // For a shorter frame this is the whole string and `more` is empty; the long one goes on
        // with " ... (60 bytes)".
        EXPECT_EQ(d.text, wire.substr(0, 3 * c.shown - 1) + more + "  " + d.meaning);
        EXPECT_EQ(describe(f), d.text);
    }
}

TEST(FrameDescription, TellsWhichKeypadATextInputRequestBrings) {
    struct Case {
        std::vector<std::uint8_t> request;
        TextInput kind;
        const char* said;  // in the request's meaning, or "" for neither keypad
    };
    // 01 00 01 and 03 00 01 differ in the first byte alone, yet only the former brings a keypad.
    // The third byte does not matter for the text keypad: 02 11 01 here and 02 11 02 in the cases
    // above both bring it.
    const Case cases[] = {
        {{0x02, 0x11, 0x01}, TextInput::Text, " on the text keypad"},
        {{0x01, 0x00, 0x01}, TextInput::Time, " on the time keypad"},
        {{0x03, 0x00, 0x01}, TextInput::Other, ""},
        {{0x00, 0x00, 0x00}, TextInput::Other, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_hex(c.request));
        EXPECT_EQ(text_input(c.request), c.kind);
        // Filled in by hand, without a splitter: the command and the board as origin are what make
        // the parameters read as a request.
        Frame f;
        f.command = 0x7C;
        f.origin = Origin::Board;
        f.params = c.request;
        EXPECT_EQ(meaning(f), "text input request " + to_hex(c.request) + c.said);
    }
    // An empty request has no byte to look at and must still give an answer.
    EXPECT_EQ(text_input({}), TextInput::Other);
}

}  // namespace
}  // namespace sim
