/*
 * Turns payloads into framed packets and arriving bytes back into events. On the way out, frame
 * escapes the payload first and then sums what it will really send. On the way in, PacketReader
 * sums the bytes as they came and passes the payload on still escaped, so unescape_binary is left
 * to the packet's consumer. The reader keeps its state between calls, so a packet may be split
 * across feeds at any byte.
 */
#include "sim/debug/gdb_packet.h"

namespace sim::gdb {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

bool reserved(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The sum wraps modulo 256 in the final cast: "OK" gives 0x4F + 0x4B = 0x9A, so its frame is
// "$OK#9a".
std::uint8_t checksum(std::string_view payload) {
    unsigned sum = 0;
    for (const char c : payload) sum += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(sum);
}

std::string frame(std::string_view payload) {
    const std::string body = escape_binary(payload);
    // Summed after escaping, because the receiver checks the sum before it undoes the escapes.
    const std::uint8_t sum = checksum(body);
    std::string out;
    out.reserve(body.size() + 4);
    out += '$';
    out += body;
    out += '#';
    out += kDigits[sum >> 4];
    out += kDigits[sum & 15];
    return out;
}

std::string escape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (const char c : data) {
        if (reserved(c)) {
            out += '}';
            // The XOR moves each reserved character to one that is not reserved ('}' 0x7D becomes
            // ']' 0x5D), so a bare '#' can only end the payload.
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}') {
            if (++i == data.size()) return std::nullopt;
            out += static_cast<char>(data[i] ^ 0x20);
        } else {
            out += data[i];
        }
    }
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string to_hex(std::string_view text) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// An odd length leaves `out` as it was, but a bad digit leaves the pairs decoded before it, so
// `out` counts only when the result is true.
bool from_hex(std::string_view hex, std::vector<std::uint8_t>& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Lowest byte first whatever the host's byte order: 0x12345678 becomes "78563412".
std::string word_hex(std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return to_hex(bytes, 4);
}

bool parse_number(std::string_view text, std::uint32_t& value) {
    // Eight digits fill 32 bits exactly, so the shifts below never push a digit out. `value` is
    // written only on success.
    if (text.empty() || text.size() > 8) return false;
    std::uint32_t v = 0;
    for (const char c : text) {
        const int d = hex_value(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    value = v;
    return true;
}

void PacketReader::clear() {
    state_ = State::Idle;
    payload_.clear();
    too_long_ = false;
}

void PacketReader::feed(std::string_view bytes, std::vector<Event>& events) {
    for (const char c : bytes) {
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Payload;
                payload_.clear();
                too_long_ = false;
            } else if (c == '+') {
                events.push_back({Event::Kind::Ack, {}});
            } else if (c == '-') {
                events.push_back({Event::Kind::Nack, {}});
            } else if (c == '\x03') {
                events.push_back({Event::Kind::Interrupt, {}});
            }
            break;
        case State::Payload:
            if (c == '#') {
                state_ = State::Check1;
            } else if (c == '$') {
                // A new start before the end: the packet so far was cut off; take the new one.
                payload_.clear();
                too_long_ = false;
            } else if (payload_.size() < kMaxPayload) {
                payload_ += c;
            } else {
                // The state stays in Payload, so the rest of an oversized packet is swallowed up
                // to its '#' and not taken for acknowledgements or interrupts.
                too_long_ = true;
            }
            break;
        case State::Check1:
            // Kept unchecked until the second digit is in, so a bad digit still consumes both and
            // the reader is back in step.
            first_digit_ = c;
            state_ = State::Check2;
            break;
        case State::Check2: {
            state_ = State::Idle;
            const int hi = hex_value(first_digit_);
            const int lo = hex_value(c);
            // The sign tests come before the shift, since hex_value gives -1 for a character that
            // is no hex digit.
            const bool ok = !too_long_ && hi >= 0 && lo >= 0 && (hi << 4 | lo) == checksum(payload_);
            if (ok) {
                events.push_back({Event::Kind::Packet, std::move(payload_)});
            } else {
                events.push_back({Event::Kind::BadChecksum, {}});
            }
            // The payload may have been moved from, which leaves its content unspecified.
            payload_.clear();
            break;
        }
        }
    }
}

}  // namespace sim::gdb
