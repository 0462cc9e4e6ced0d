// What a code address is called in traces and fault reports: the function or object whose
// range holds it, an assembly label up to the next symbol, and nothing outside every symbol.
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/core/image.h"
#include "sim/board/board.h"

namespace {

using sim::Symbol;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Symbols, AnAddressIsInTheSymbolThatHoldsItOrOutsideEveryOne) {
    sim::SymbolTable table;
    table.add({"start", 0x100, 0, Symbol::Type::Function});  // an assembly label
    table.add({"work", 0x140, 0x20, Symbol::Type::Function});
    table.add({"table", 0x160, 0x10, Symbol::Type::Object});
    table.add({"last", 0x200, 0x40, Symbol::Type::Function});
    table.add({"buffer", 0x10000000, 0x100, Symbol::Type::Object});
    table.add({"ram_code", 0x10000400, 0, Symbol::Type::Function});
    table.add({"note", 0x300, 0, Symbol::Type::Other});  // neither function nor object
    struct Case {
        std::uint32_t address;
        const char* name;  // "" for none
    };
    const Case cases[] = {
        {0x0FF, ""},
        {0x100, "start"},
        {0x13E, "start"},       // up to the next symbol
        {0x140, "work"},
        {0x15F, "work"},
        {0x160, "table"},
        {0x170, ""},            // past the end of a symbol of known size
        {0x23F, "last"},
        {0x240, ""},            // past the last function in flash
        {0x7FFF, ""},
        {0x0EC83274, ""},       // between flash and RAM
        {0x100000FF, "buffer"},
        {0x10000100, ""},
        {0x10000404, "ram_code"},
        {0x10002000, ""},       // past the end of RAM: not the label's any more
        {0xFFFFFFFF, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Symbol* s = table.containing(c.address);
        EXPECT_EQ(s ? s->name : std::string(), c.name);
    }
}

// Faults of the firmware image where no symbol is: the report says so and gives the address,
// and names no function.
TEST(Symbols, AFaultOutsideEverySymbolSaysSoWithItsAddress) {
    struct Case {
        const char* name;
        std::uint32_t pc;
        bool undefined_in_ram;
        const char* kind;
    };
    const Case cases[] = {
        {"unmapped fetch", 0x0EC83274, false, "unmapped fetch"},
        {"undefined instruction in RAM", 0x10001800, true, "undefined instruction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board board;
        board.load(QELVANO_ELF);
        sim::Machine& m = board.machine();
        ASSERT_EQ(m.run_until("Key", sim::seconds(1)).reason, sim::StopReason::Reached);
        if (c.undefined_in_ram) m.write16(c.pc, 0xDE00);  // UDF #0
        m.set_reg(15, c.pc);
        ASSERT_EQ(m.run_for(sim::milliseconds(1)).reason, sim::StopReason::Fault);
        ASSERT_TRUE(m.fault());
        EXPECT_EQ(m.fault()->pc, c.pc);
        const std::string d = m.fault()->describe();
        char at[64];
        std::snprintf(at, sizeof at, "at pc 0x%08X, outside every symbol", static_cast<unsigned>(c.pc));
        EXPECT_THAT(d, HasSubstr(c.kind));
        EXPECT_THAT(d, HasSubstr(at));
        EXPECT_THAT(d, Not(HasSubstr("NVIC_EnableIRQ")));
    }
}

}  // namespace
