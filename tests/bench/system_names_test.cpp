// The list of the system's names against the firmware image (every name there as a defined
// global of its kind, nothing else but libgcc's) and against the probe image, whose symbols
// are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bench/lib/elf_file.h"
#include "bench/lib/system_names.h"

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(SystemNames, ListHasEachNameOnce) {
    std::set<std::string_view> seen;
    for (const auto& n : bench::system_names()) EXPECT_TRUE(seen.insert(n.name).second) << n.name;
}

TEST(SystemNames, FirmwareImageCarriesExactlyTheList) {
    const bench::NameCheck check = bench::check_names(QELVANO_ELF);
    for (const auto& m : check.missing) ADD_FAILURE() << "missing: " << m;
    EXPECT_EQ(check.present, bench::system_names().size());
    EXPECT_TRUE(check.all_present());

    // Anything else may only come from the compiler's support library.
    const std::vector<std::string> libgcc = bench::archive_symbols(FIRMWARE_LIBGCC);
    ASSERT_FALSE(libgcc.empty());
    const std::set<std::string> from_libgcc(libgcc.begin(), libgcc.end());
    for (const auto& name : check.unlisted) EXPECT_TRUE(from_libgcc.contains(name)) << "not a system name: " << name;
}

TEST(SystemNames, ProbeImageMissesAndAddsNames) {
    // The probe image has a start-up of its own and two functions, work and deep.
    const bench::NameCheck check = bench::check_names(TEST_IMAGE_DIR "/bench_probe.elf");
    EXPECT_EQ(check.present + check.missing.size(), bench::system_names().size());
    EXPECT_FALSE(check.all_present());
    struct Case {
        const char* entry;
        bool missing;
    };
    const Case cases[] = {
        {"__Vectors (an address, not an object)", true},  // a label in its assembly
        {"SYS_Init (absent)", true},
        {"main (absent)", false},                 // a global function
        {"Reset_Handler (absent)", false},
        {"__initial_sp (absent)", false},         // the linker script's address
        {"Stack_Mem (absent)", false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains(check.missing, c.entry), c.missing) << c.entry;
    EXPECT_TRUE(contains(check.unlisted, "work"));
    EXPECT_TRUE(contains(check.unlisted, "deep"));
    EXPECT_TRUE(contains(check.unlisted, "IRQ1_Handler"));
    for (const char* not_a_name : {"$t", "$d", ".text"}) EXPECT_FALSE(contains(check.unlisted, not_a_name)) << not_a_name;

    EXPECT_THROW(bench::check_names("/nonexistent.elf"), std::runtime_error);
    EXPECT_THROW(bench::archive_symbols(QELVANO_ELF), std::runtime_error);  // not an archive
}

}  // namespace
