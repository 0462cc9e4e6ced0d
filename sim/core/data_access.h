// The data memory one instruction will read or write, found from its encoding and the
// registers before it runs: the watchpoints look at it before the instruction runs, so a
// run can stop with nothing of the instruction done.
//
// Covered: the single loads and stores of every width and addressing mode (immediate,
// register with shift, literal, pre- and post-indexed), LDRD/STRD, the exclusive ones, LDM/STM
// in both directions, PUSH/POP, TBB/TBH. An instruction that an IT block skips accesses
// nothing. Exception entry and return move the frame themselves and are not instructions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

struct DataAccess {
    std::uint32_t address = 0;
    std::uint32_t bytes = 0;  // 0: the instruction accesses no data memory
    bool write = false;
};

class DataAccessDecoder {
public:
    // An instruction's addressing, decoded once.
    struct Form {
        enum class Kind : std::uint8_t { None, Single, Multiple };
        Kind kind = Kind::None;
        bool write = false;
        bool post_indexed = false;  // the address is the base alone
        bool descending = false;    // Multiple: the registers lie below the base
        bool subtract_index = false;
        std::int8_t base = -1;      // r0..r15
        std::int8_t index = -1;     // r0..r15, or -1
        std::uint8_t shift = 0;     // of the index
        std::uint32_t bytes = 0;    // Single: the width (8 for LDRD/STRD); Multiple: 4 x registers
        std::int32_t offset = 0;    // the immediate
        std::uint32_t pc = 0;       // the instruction's address (a PC base reads it + 4, aligned)
        std::uint8_t length = 0;    // 2 or 4; 0 if it could not be decoded
    };

    DataAccessDecoder();
    ~DataAccessDecoder();
    DataAccessDecoder(const DataAccessDecoder&) = delete;
    DataAccessDecoder& operator=(const DataAccessDecoder&) = delete;

    // The instruction at `address`, whose bytes (at most `size`, 2 or more) are in `code`.
    Form decode(const std::uint8_t* code, std::size_t size, std::uint32_t address) const;

    // What `form` accesses with registers r0..r15 and xPSR `xpsr` (for the IT block).
    static DataAccess access(const Form& form, const std::array<std::uint32_t, 16>& regs, std::uint32_t xpsr);

private:
    std::size_t handle_ = 0;  // capstone's csh
};

}  // namespace sim
