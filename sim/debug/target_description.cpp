/*
 * Builds two XML documents by appending to a string, one from the fixed table kRegisters and one
 * from the regions passed in. Neither function keeps state, so they can be called in any order and
 * as often as wanted. Texts from the table go into the attributes unescaped, so its entries must
 * stay free of quotes, ampersands and angle brackets.
 */
#include "sim/debug/target_description.h"

#include <cstdio>

namespace sim::gdb {

namespace {

// The longest result, "0xffffffff", takes 11 bytes with its terminator, so 16 are enough.
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(v));
    return b;
}

// The first registers form the feature GDB requires of an M-profile core; the system
// registers follow in a feature of their own.
constexpr unsigned kCoreRegisters = 17;

}  // namespace

std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    // The index is sent as regnum, so the order of kRegisters is the numbering; moving an entry
    // renumbers registers.
    for (unsigned i = 0; i < kRegisters.size(); ++i) {
        // Index 16 is xpsr and 17 is msp, so the first feature closes just before msp.
        if (i == kCoreRegisters) {
            x += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.m-system\">\n";
        }
        const RegisterInfo& r = kRegisters[i];
        x += "    <reg name=\"" + std::string(r.name) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) +
             "\" type=\"" + r.type + "\" group=\"" + r.group + "\"/>\n";
    }
    x += "  </feature>\n</target>\n";
    return x;
}

std::string memory_map_xml(const std::vector<MemoryRegion>& regions) {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    for (const MemoryRegion& r : regions) {
        const char* type = r.type == MemoryRegion::Type::Flash ? "flash"
                           : r.type == MemoryRegion::Type::Rom ? "rom"
                                                               : "ram";
        x += "  <memory type=\"" + std::string(type) + "\" start=\"" + hex(r.start) + "\" length=\"" +
             hex(r.length) + "\"";
        // The tag is still open here: flash needs a blocksize child and a closing tag, while the
        // other types end at once.
        if (r.type == MemoryRegion::Type::Flash) {
            x += ">\n    <property name=\"blocksize\">" + hex(r.block_size) + "</property>\n  </memory>\n";
        } else {
            x += "/>\n";
        }
    }
    x += "</memory-map>\n";
    return x;
}

}  // namespace sim::gdb
