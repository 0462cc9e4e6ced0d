// The loader: ELF, HEX and BIN give the same flash; flat images need the valid-code checksum;
// malformed files are refused with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sim/core/image.h"
#include "sim/chip/microcontroller.h"

namespace {

// Loads the same program from its ELF, HEX and BIN files and compares the bytes, the symbols and
// the run that follows, then feeds the loader files it must refuse. Refusals are checked by the
// text of the exception, which failure_of returns as a string. The malformed files are written to
// the temporary directory and removed again after each case.
const std::string kDir = TEST_IMAGE_DIR;

// Gives the loader's error text, or an empty string when the image loads, so a caller's search for
// a reason also fails on a file wrongly accepted.
std::string failure_of(const std::string& path) {
    try {
        sim::load_image(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(Loader, ElfHexAndBinLoadTheSameBytes) {
    const sim::Image elf = sim::load_image(kDir + "/cycles.elf");
    const sim::Image hex = sim::load_image(kDir + "/cycles.hex");
    const sim::Image bin = sim::load_image(kDir + "/cycles.bin");
    EXPECT_EQ(hex.flash, bin.flash);
    // The flat files carry the checksum in vector entry 7; the ELF keeps it as written (0).
    EXPECT_EQ(elf.word(28), 0u);
    EXPECT_EQ(sim::vector_sum(bin.flash), 0u);
    std::vector<std::uint8_t> patched = elf.flash;
    // Entry 7 is the word at bytes 28 to 31 (7 * 4 = 28). With it copied over, any other
    // difference between the files fails the comparison.
    for (unsigned i = 28; i < 32; ++i) patched[i] = bin.flash[i];
    EXPECT_EQ(patched, bin.flash);
    EXPECT_FALSE(elf.symbols.empty());
    EXPECT_TRUE(bin.symbols.empty());
}

TEST(Loader, FlatImagesWithoutTheChecksumAreRefused) {
    for (const char* name : {"/cycles-nosum.bin", "/cycles-nosum.hex"}) {
        SCOPED_TRACE(name);
        const std::string why = failure_of(kDir + name);
        EXPECT_NE(why.find("no valid-code checksum"), std::string::npos) << why;
        EXPECT_NE(why.find("boot ROM would not start"), std::string::npos) << why;
        sim::Microcontroller m;
        EXPECT_THROW(m.load(kDir + name), std::runtime_error);
    }
}

TEST(Loader, FlatImageWithTheChecksumBootsWithoutSymbols) {
    const sim::Image elf = sim::load_image(kDir + "/cycles.elf");
    // The address has to come from the ELF, since the flat images run below carry no symbols to
    // look it up by.
    const std::uint32_t counter = elf.symbols.find("counter")->address;
    for (const char* name : {"/cycles.bin", "/cycles.hex"}) {
        SCOPED_TRACE(name);
        sim::Microcontroller m;
        m.load(kDir + name);
        EXPECT_EQ(m.run_for(sim::microseconds(500)).reason, sim::StopReason::TimeLimit);
        EXPECT_FALSE(m.fault().has_value());
        EXPECT_GT(m.read32(counter), 10u);  // main's loop runs
        try {
            m.address_of("counter");
            ADD_FAILURE() << "a flat image has no symbols";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("has no symbols"), std::string::npos) << e.what();
        }
    }
}

TEST(Loader, MalformedFilesAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    };
    // A HEX record's bytes, checksum included, sum to 0 modulo 256: 04 + 20 + 10 = 34 hex, so CC
    // is right and CB is not. In ram.hex the first record sets the upper address half to 0x1000,
    // placing the data at 0x10000000. The garbage.elf literal is split because E is a hex digit
    // and would be read as part of the \x7f escape.
    const Case cases[] = {
        {"image.srec", "S0030000FC\n", "unknown file type"},
        {"bad-sum.hex", ":0400000000200010CB\n:00000001FF\n", "checksum mismatch"},
        {"no-end.hex", ":0400000000200010CC\n", "no end record"},
        {"not-hex.hex", "0400000000200010CC\n", "not an Intel HEX record"},
        {"ram.hex", ":020000041000EA\n:0400000000200010CC\n:00000001FF\n", "outside the 32 KB of flash"},
        {"big.bin", std::string(40 * 1024, '\0'), "outside the 32 KB of flash"},
        {"garbage.elf", "\x7f" "ELF but not really", "not an ELF file"},
    };
    const std::string dir = ::testing::TempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader opens it.
        std::ofstream(path, std::ios::binary) << c.content;
        const std::string why = failure_of(path);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // A result of 0 from rfind with position 0 means the message starts with the path.
        EXPECT_EQ(why.rfind(path, 0), 0u) << "names the file: " << why;
        std::remove(path.c_str());
    }
    EXPECT_NE(failure_of(dir + "/missing.bin").find("cannot open"), std::string::npos);
}

}  // namespace
