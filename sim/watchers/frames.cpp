/*
 * Turns a byte stream into frames and stray bytes, builds frames for sending, and puts both into
 * words. FrameSplitter keeps the state between bytes: push() gathers what follows a head in body_
 * until the tail or the limit, and take() makes a Frame of it and leaves the splitter idle. For
 * display, description() rebuilds the bytes with Frame::bytes(), turns them into hex and adds what
 * meaning() reads from the command and its parameters. The functions for hex, 16-bit numbers and
 * hands serve these steps and other callers alike.
 */
#include "sim/watchers/frames.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>


namespace sim {

namespace {
// What descriptions show in place of the display's write-enable key.
constexpr const char* kHiddenKey = "** ** ** **";
}  // namespace


namespace {

// The shortest frame: head, command byte, tail.
constexpr std::size_t kShortestFrame = 1 + 1 + kFrameTail.size();
// Longer frames show only their first bytes in a description.
constexpr std::size_t kDescribedBytes = 48;

// The size must exceed the tail's, so that one byte is left for the command: CC 33 C3 3C straight
// after the head does not end a frame, since its CC is taken as the command.
bool ends_with_tail(const std::vector<std::uint8_t>& body) {
    return body.size() > kFrameTail.size() &&
           std::equal(kFrameTail.begin(), kFrameTail.end(), body.end() - kFrameTail.size());
}

// The result is cut at 159 characters. Text whose length depends on the frame, such as quoted
// characters or a hex list, is therefore appended to the result and not passed in as a value.
std::string format(const char* pattern, auto... values) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

// Characters between quotes; bytes outside printable ASCII as \xNN.
std::string quoted(std::span<const std::uint8_t> chars) {
    std::string out = "\"";
    for (const std::uint8_t c : chars) {
        // Quotes and backslashes get a backslash, so that the closing quote and the \xNN escapes
        // can be told from the characters themselves.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += format("\\x%02X", c);
        }
    }
    return out + "\"";
}

// Two BCD digits as they read ("59"; "5A" for a byte that is not BCD).
std::string bcd(std::uint8_t b) { return format("%02X", b); }

// The rectangle and the point are compared as raw bytes, in the order they have in the frame, so a
// hand that is off by one pixel is not recognised.
struct KnownHand {
    HandKind kind;
    std::array<std::uint8_t, 12> rectangle_and_point;
};
// The hands the board draws: rectangle x0 y0 x1 y1 and the point inside it.
constexpr std::array<KnownHand, 3> kKnownHands = {{
    {HandKind::Hour, {0x01, 0xC1, 0x00, 0xDD, 0x01, 0xEE, 0x01, 0x5A, 0x01, 0xD7, 0x01, 0x31}},
    {HandKind::Minute, {0x01, 0x7F, 0x00, 0xC5, 0x01, 0xAB, 0x01, 0x5A, 0x01, 0x96, 0x01, 0x31}},
    {HandKind::Second, {0x01, 0x4F, 0x00, 0xBA, 0x01, 0x76, 0x01, 0x5A, 0x01, 0x64, 0x01, 0x31}},
}};

// A hand frame's parameters: 00 00 04, twelve bytes of rectangle and point, value, pivot.
constexpr std::size_t kHandParams = 3 + 12 + 2 + 4;

// Used when the parameters do not fit the command. A null result means that the command is not
// known, and meaning() then shows its number.
const char* command_name(std::uint8_t command) {
    switch (command) {
        case 0x70: return "show picture";
        case 0x71: return "region copy";
        case 0x55: return "text";
        case 0x98: return "attribute text";
        case 0x40: return "colours";
        case 0x78: return "key report";
        case 0x7C: return "text frame";
        case 0x9B: return "clock frame";
        case 0x9E: return "hand";
        case 0xD0: return "end of number text";
        case 0xE0: return "write enable";
        case 0xE7: return "set clock";
        default: return nullptr;
    }
}

// A clock report's parameters: 5A, then year, month, day, weekday, hour, minute, second.
constexpr std::size_t kClockReportParams = 8;

// A 0x7C frame from an unknown side is a text report if its fourth parameter counts the
// characters that follow it exactly; a request never has that shape.
bool is_text_report(const Frame& f) {
    // A known origin decides alone, whatever the shape, so callers must still check the size
    // before they read parameters. Only an unknown origin is judged by shape: 11 22 33 02 41 42
    // has six parameters, four plus the count of 2, and passes as a report.
    if (f.origin != Origin::Unknown) return f.origin == Origin::Display;
    return f.params.size() >= 4 && f.params.size() == 4u + f.params[3];
}

// A 0x9B frame is a clock report if it carries a whole reading after 5A.
bool is_clock_report(const Frame& f) {
    // As above, a display frame counts as a report even when its parameters are too few for a
    // reading.
    if (f.origin != Origin::Unknown) return f.origin == Origin::Display;
    return f.params.size() == kClockReportParams && f.params[0] == 0x5A;
}

}  // namespace

std::vector<std::uint8_t> Frame::bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(2 + params.size() + kFrameTail.size());
    out.push_back(kFrameHead);
    out.push_back(command);
    out.insert(out.end(), params.begin(), params.end());
    // The parameters of an incomplete frame already hold whatever part of a tail arrived, so
    // nothing is added to them.
    if (complete) out.insert(out.end(), kFrameTail.begin(), kFrameTail.end());
    return out;
}

// The limit is raised to at least 6 bytes, the shortest whole frame. When the limit is reached,
// body_ thus holds at least five bytes, and take() finds its command byte.
FrameSplitter::FrameSplitter(Origin origin, std::size_t limit)
    : origin_(origin), limit_(std::max(limit, kShortestFrame)) {}

std::optional<FrameSplitter::Item> FrameSplitter::push(Time start, Time end, std::uint8_t byte) {
    if (!collecting_) {
        // Outside a frame only the head byte starts one; any other byte goes back to the caller at
        // once. The head itself is not stored in body_, which is why the limit check below adds 1.
        if (byte != kFrameHead) return StrayByte{start, end, byte};
        collecting_ = true;
        start_ = start;
        last_ = end;
        body_.clear();
        return std::nullopt;
    }
    body_.push_back(byte);
    last_ = end;
    // The tail is checked before the limit, so a frame whose last tail byte lands exactly on the
    // limit still counts as complete.
    if (ends_with_tail(body_)) return take(true, end);
    if (1 + body_.size() >= limit_) return take(false, end);
    return std::nullopt;
}

std::vector<FrameSplitter::Item> FrameSplitter::push_all(Time at, std::span<const std::uint8_t> bytes) {
    std::vector<Item> items;
    for (const std::uint8_t b : bytes) {
        // Bytes that only extend a frame give no item, so the result may be empty. A frame left
        // open at the end stays in the splitter, and the next call goes on with it.
        if (auto item = push(at, b)) items.push_back(std::move(*item));
    }
    return items;
}

std::optional<Frame> FrameSplitter::flush() {
    // take() reads the first byte of body_, so a lone head must not reach it; the splitter is only
    // set back to idle.
    if (!collecting_ || body_.empty()) {
        reset();
        return std::nullopt;
    }
    // No new byte arrives here, so the frame ends where the last byte taken ended.
    return take(false, last_);
}

void FrameSplitter::reset() {
    collecting_ = false;
    body_.clear();
}

// Needs a body_ that is not empty, and if complete is true, one that ends with the whole tail.
Frame FrameSplitter::take(bool complete, Time end) {
    Frame f;
    f.start = start_;
    f.end = end;
    f.command = body_.front();
    // For AA 70 0E CC 33 C3 3C the body has six bytes, so params_end is 2 and the parameters are
    // the single byte 0E. An incomplete frame keeps everything after the command.
    const std::size_t params_end = body_.size() - (complete ? kFrameTail.size() : 0);
    f.params.assign(body_.begin() + 1, body_.begin() + static_cast<std::ptrdiff_t>(params_end));
    f.complete = complete;
    f.origin = origin_;
    reset();
    return f;
}

std::vector<std::uint8_t> make_frame(std::uint8_t command, std::span<const std::uint8_t> params) {
    // A new Frame is complete by default, so bytes() adds the tail.
    Frame f;
    f.command = command;
    f.params.assign(params.begin(), params.end());
    return f.bytes();
}

std::vector<std::uint8_t> make_frame(std::uint8_t command, std::initializer_list<std::uint8_t> params) {
    return make_frame(command, std::span<const std::uint8_t>(params.begin(), params.size()));
}

// Bits above the lowest 16 are lost: 0x0130 appends 01 30, and so does 0x10130.
void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// There is no range check: at + 1 must lie inside `bytes`. The callers in meaning() test the
// parameter count first.
unsigned get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<unsigned>(bytes[at]) << 8 | bytes[at + 1];
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += format("%02X", b);
    }
    return out;
}

std::vector<std::uint8_t> parse_hex(std::string_view text) {
    auto digit = [&](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw std::invalid_argument("not a hex digit in \"" + std::string(text) + "\"");
    };
    std::vector<std::uint8_t> out;
    bool high = true;
    unsigned value = 0;
    for (const char c : text) {
        // Blanks are skipped without touching `high`, so they may also stand inside a pair: "A A"
        // gives the single byte AA.
        if (c == ' ' || c == '\t' || c == '\n') continue;
        if (high) {
            value = digit(c) << 4;
        } else {
            out.push_back(static_cast<std::uint8_t>(value | digit(c)));
        }
        high = !high;
    }
    // A digit still waiting for its partner means an odd count: "AA7" throws after AA was read.
    if (!high) throw std::invalid_argument("odd number of hex digits in \"" + std::string(text) + "\"");
    return out;
}

HandKind hand_kind(std::span<const std::uint8_t> params) {
    // Fifteen bytes are the three fixed ones plus the twelve compared below; the value and the
    // pivot that follow play no part.
    if (params.size() < 15 || params[0] != 0x00 || params[1] != 0x00 || params[2] != 0x04) {
        return HandKind::Other;
    }
    for (const auto& known : kKnownHands) {
        if (std::equal(known.rectangle_and_point.begin(), known.rectangle_and_point.end(),
                       params.begin() + 3)) {
            return known.kind;
        }
    }
    return HandKind::Other;
}

const char* hand_name(HandKind kind) {
    switch (kind) {
        case HandKind::Hour: return "hour";
        case HandKind::Minute: return "minute";
        case HandKind::Second: return "second";
        case HandKind::Other: break;
    }
    return "other";
}

// Each case returns only if the parameter count fits what it reads. Otherwise it breaks out to the
// general text at the end, so a new case must check the size before it uses an index.
std::string meaning(const Frame& f) {
    const auto& p = f.params;
    const std::span<const std::uint8_t> ps(p);
    // This comes before the commands, because the parameters of a broken frame may end in part of
    // a tail and their count says nothing. The number shown is the head, the command and the
    // parameters.
    if (!f.complete) {
        return format("broken frame: no tail after %zu bytes", 2 + p.size());
    }
    switch (f.command) {
        case 0x70:
            if (p.size() == 1) return format("show picture %u", p[0]);
            break;
        case 0x71:
            // One picture number and six 16-bit coordinates make 13 bytes.
            if (p.size() == 13) {
                return format("region copy pic %u (%u,%u)-(%u,%u) to (%u,%u)", p[0], get16(ps, 1),
                              get16(ps, 3), get16(ps, 5), get16(ps, 7), get16(ps, 9), get16(ps, 11));
            }
            break;
        case 0x55:
            if (p.size() >= 4) {
                return format("text at (%u,%u) ", get16(ps, 0), get16(ps, 2)) + quoted(ps.subspan(4));
            }
            break;
        case 0x98:
            // Seven attribute bytes: size, flags (bit 7: the background painted), foreground,
            // one byte not used, background.
            if (p.size() >= 11) {
                // Position at 0 to 3, size at 4, flags at 5, foreground at 6 and 7, background at
                // 9 and 10; the characters start at 11.
                return format("attribute text at (%u,%u) size %u, 0x%04X on 0x%04X, flags 0x%02X%s ", get16(ps, 0),
                              get16(ps, 2), p[4], get16(ps, 6), get16(ps, 9), p[5],
                              (p[5] & 0x80) != 0 ? " (background painted)" : "") +
                       quoted(ps.subspan(11));
            }
            break;
        case 0x40:
            if (p.size() == 4) {
                return format("colours foreground 0x%04X background 0x%04X", get16(ps, 0), get16(ps, 2));
            }
            break;
        case 0x78:
            if (p.size() == 2) return format("key report group 0x%02X code %u", p[0], p[1]);
            break;
        case 0x7C:
            if (is_text_report(f)) {
                // A frame known to come from the display gets here without any check of its shape,
                // so the count is tested before p[3] is used.
                if (p.size() >= 4 && p.size() == 4u + p[3]) {
                    return "text report " + to_hex(ps.first(3)) + format(", %u chars ", p[3]) +
                           quoted(ps.subspan(4));
                }
                break;
            }
            // The first three parameters come back at the head of the text report.
            if (p.size() >= 3) {
                std::string text = "text input request " + to_hex(ps.first(3));
                if (const TextInput kind = text_input(ps); kind != TextInput::Other) {
                    text += kind == TextInput::Time ? " on the time keypad" : " on the text keypad";
                }
                return p.size() > 3 ? text + ", settings " + to_hex(ps.subspan(3)) : text;
            }
            break;
        case 0x9B:
            if (is_clock_report(f)) {
                // The size is tested again for the same reason as in the text report: the origin
                // alone may have led here.
                if (p.size() == kClockReportParams && p[0] == 0x5A) {
                    return "clock report " + bcd(p[5]) + ":" + bcd(p[6]) + ":" + bcd(p[7]) + ", 20" +
                           bcd(p[1]) + "-" + bcd(p[2]) + "-" + bcd(p[3]) + ", weekday " + bcd(p[4]);
                }
                break;
            }
            if (p.size() == 1 && p[0] == 0x5A) return "clock query";
            if (p.size() == 1 && p[0] == 0x00) return "clock display off";
            if (!p.empty() && p[0] == 0xFF) {
                // Settings: two bytes not read, the background, then the position x y.
                const auto settings = ps.subspan(1);
                std::string text = "clock display on";
                // Shorter settings are still described as far as they go: with four bytes the
                // background is shown without a position, and the raw bytes follow in either case.
                if (settings.size() >= 8) text += format(" at (%u,%u)", get16(settings, 4), get16(settings, 6));
                if (settings.size() >= 4) text += format(", background 0x%04X", get16(settings, 2));
                return settings.empty() ? text : text + ", settings " + to_hex(settings);
            }
            break;
        case 0x9E:
            // Of the 21 parameters, the value stands at 15, after the fixed bytes, rectangle and
            // point, and the pivot at 17 and 19.
            if (p.size() == kHandParams) {
                std::string text = format("hand value %u (", get16(ps, 15)) +
                                   hand_name(hand_kind(ps)) + ")";
                return text + format(" pivot (%u,%u)", get16(ps, 17), get16(ps, 19));
            }
            break;
        case 0xD0:
            // The firmware sends it after the tail of every number it writes.
            if (p.empty()) return "end of number text";
            break;
        case 0xE0:
            if (p.size() >= 4) {
                return std::string("write enable, key ") + kHiddenKey + ", settings " + to_hex(ps.subspan(4));
            }
            break;
        case 0xE7:
            // Four key bytes, then year, month, day, hour, minute and second in BCD. Unlike the
            // clock report, there is no weekday.
            if (p.size() == 10) {
                return std::string("set clock, key ") + kHiddenKey + ", to 20" + bcd(p[4]) + "-" + bcd(p[5]) +
                       "-" + bcd(p[6]) + " " + bcd(p[7]) + ":" + bcd(p[8]) + ":" + bcd(p[9]);
            }
            break;
        default:
            break;
    }
    // Reached by unknown commands and by parameters that do not fit: 70 with 00 01 gives "show
    // picture, unexpected parameters 00 01".
    const char* name = command_name(f.command);
    std::string text = name ? std::string(name) + ", unexpected parameters"
                            : format("command 0x%02X", f.command);
    return p.empty() ? text + " (none)" : text + " " + to_hex(ps);
}

TextInput text_input(std::span<const std::uint8_t> request) {
    if (request.empty()) return TextInput::Other;
    if (request[0] == 2) return TextInput::Text;
    if (request[0] == 1) return TextInput::Time;
    return TextInput::Other;
}

bool carries_key(const Frame& frame) {
    return (frame.command == 0xE0 || frame.command == 0xE7) && frame.params.size() >= 4;
}

// The mask has the same 11 characters as four bytes in hex, so each byte keeps its place in
// `wire`. The text is cut from `wire` only after that, and therefore shows the mask too.
FrameDescription description(const Frame& frame) {
    const auto bytes = frame.bytes();
    FrameDescription d;
    d.wire = to_hex(bytes);
    // The write-enable key is a secret of the build. It stands at bytes 2..5 of the frame
    // ("AA E0 k0 k1 k2 k3 ...").
    if (carries_key(frame)) d.wire.replace(6, 11, kHiddenKey);
    d.meaning = meaning(frame);
    // Three characters a byte, the last without its blank.
    d.text = bytes.size() > kDescribedBytes ? d.wire.substr(0, 3 * kDescribedBytes - 1) +
                                                  format(" ... (%zu bytes)", bytes.size())
                                            : d.wire;
    // The meaning is added after the cut, so it appears in full even for a long frame.
    d.text += "  " + d.meaning;
    return d;
}

std::string describe(const Frame& frame) { return description(frame).text; }

std::string describe(const StrayByte& stray) { return format("%02X  stray byte", stray.byte); }

std::string describe(const FrameSplitter::Item& item) {
    // Overload resolution picks the text for the type held. A type added to Item needs its own
    // describe(), or it would convert back to Item and call this function without end.
    return std::visit([](const auto& x) { return describe(x); }, item);
}

}  // namespace sim
