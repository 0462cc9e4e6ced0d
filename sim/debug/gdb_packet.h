// The framing of GDB's remote serial protocol: "$payload#cc" with a two-digit checksum (the sum
// of the payload's bytes modulo 256), '+' and '-' acknowledgements, a lone 0x03 byte for an
// interrupt, and the escapes of binary data ('}' followed by the byte XOR 0x20).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

std::uint8_t checksum(std::string_view payload);

// "$payload#cc", with the characters the framing reserves ($ # } *) escaped.
std::string frame(std::string_view payload);

// Binary data with the reserved characters escaped, and back; nullopt for a '}' at the end.
std::string escape_binary(std::string_view data);
std::optional<std::string> unescape_binary(std::string_view data);

// Bytes as two lower-case hex digits each, and back (false for an odd length or a non-hex
// character).
std::string to_hex(const std::uint8_t* data, std::size_t n);
std::string to_hex(std::string_view text);
bool from_hex(std::string_view hex, std::vector<std::uint8_t>& out);
// A little-endian 32-bit value as eight hex digits (target byte order).
std::string word_hex(std::uint32_t value);
// A hex number of at most 8 digits, the whole of `text` (false otherwise).
bool parse_number(std::string_view text, std::uint32_t& value);

// Splits the bytes that arrive from the client into what they mean. Bytes outside a packet
// other than '+', '-' and 0x03 are line noise and are dropped.
class PacketReader {
public:
    struct Event {
        enum class Kind { Packet, BadChecksum, Ack, Nack, Interrupt };
        Kind kind;
        std::string payload;  // Packet: the payload as sent (escapes are the packet's business)
    };

    // Takes the next bytes; the events they complete are appended to `events`.
    void feed(std::string_view bytes, std::vector<Event>& events);
    void clear();

    // Longest payload accepted; a longer one is dropped (answered as a bad checksum).
    static constexpr std::size_t kMaxPayload = 16384;

private:
    enum class State { Idle, Payload, Check1, Check2 };
    State state_ = State::Idle;
    std::string payload_;
    bool too_long_ = false;
    char first_digit_ = 0;
};

}  // namespace sim::gdb
