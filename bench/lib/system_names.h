// The system's names: every named function and global of the firmware, the start-up's and the
// linker script's, each with its kind. The simulator, the tests and GDB find them by name in the
// image's symbol table, so each must be there as a defined global symbol of its kind.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum class SymbolKind {
    Function,
    Object,
    Address,  // an address the linker script defines, without a type
};

struct SystemName {
    std::string_view name;
    SymbolKind kind;
};

std::span<const SystemName> system_names();

struct NameCheck {
    std::size_t present = 0;             // names of the list found as defined globals of their kind
    std::vector<std::string> missing;    // "name (why)" for each of the others
    std::vector<std::string> unlisted;   // the image's other named symbols, global or local
    bool all_present() const { return missing.empty(); }
};

// Checks the symbol table of the ELF image at `path` against the list. Mapping symbols ($t, $d),
// section and file symbols are not names and are left out of `unlisted`. Throws
// std::runtime_error if the file cannot be read.
NameCheck check_names(const std::string& path);

}  // namespace bench
