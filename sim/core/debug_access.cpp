// The machine as a debugger sees it: symbols, memory and the models' registers by address,
// globals by name, and the stack's high-water mark.
#include "sim/core/machine.h"

#include <algorithm>

#include "sim/core/engine.h"

namespace sim {

using namespace engine;

// --- symbols ---------------------------------------------------------------------------------

const Symbol& Machine::symbol(const std::string& name) const {
    // The three failures get separate messages: no image, an image without symbols, and an unknown
    // name. Do not hold the returned reference across use_symbols, which replaces the table.
    if (!loaded_) throw std::runtime_error("no image loaded");
    if (image_.symbols.empty()) {
        throw std::runtime_error("symbol " + name + ": " + image_.path +
                                 " has no symbols (only an ELF image has them)");
    }
    const Symbol* s = image_.symbols.find(name);
    if (!s) throw std::runtime_error("symbol " + name + " is not in " + image_.path);
    return *s;
}

// Does not go through symbol(), so an unknown name gives false and not an exception.
bool Machine::has_symbol(const std::string& name) const { return image_.symbols.find(name) != nullptr; }
std::uint32_t Machine::address_of(const std::string& name) const { return symbol(name).address; }
std::uint32_t Machine::size_of(const std::string& name) const { return symbol(name).size; }

std::string Machine::symbol_at(std::uint32_t address) const {
    // An address that lies in no symbol gives an empty string.
    const Symbol* s = image_.symbols.containing(address);
    return s ? s->name : std::string{};
}

void Machine::use_symbols(const std::string& path) {
    if (!loaded_) throw std::runtime_error("no image loaded");
    Image other = load_image(path);
    if (other.format != Image::Format::Elf) throw std::runtime_error(path + " is not an ELF file: it has no symbols");
    // Compares the images as they were loaded: debug_write changes the engine's memory, not
    // image_.flash, so a patch does not make the files differ. All checks come before the first
    // change to image_, so a refused file leaves the old symbols in place.
    const auto [mine, theirs] = std::mismatch(image_.flash.begin(), image_.flash.end(), other.flash.begin());
    if (mine != image_.flash.end()) {
        throw std::runtime_error(path + " is not the image in flash: they differ from " +
                                 hex(static_cast<std::uint32_t>(mine - image_.flash.begin())));
    }
    image_.path = other.path;
    image_.format = other.format;
    image_.symbols = std::move(other.symbols);
    // Must follow the move above, so that the limits are taken from the new symbols.
    take_symbol_limits();
    // The line information belongs to the previous file; pointer and flag are reset together so
    // that they agree.
    source_lines_.reset();
    source_lines_read_ = false;
}

// --- memory ----------------------------------------------------------------------------------

std::uint32_t Machine::debug_read(std::uint32_t address, unsigned size) {
    // The whole range must lie in one of the two memories. `v` starts at zero, so a read of 1 or 2
    // bytes has its upper bytes clear.
    if (in_flash(address, size) || in_ram(address, size)) {
        std::uint32_t v = 0;
        uc_mem_read(uc_, address, &v, size);
        return v;
    }
    // The model is looked up by the first byte only; whether the size is acceptable is left to the
    // model itself.
    if (Peripheral* m = model_at(address, 1)) {
        std::uint32_t v = 0;
        // A look that changes nothing: no FIFO popped, no flag cleared.
        if (!m->peek(address - m->base(), size, v)) {
            throw std::out_of_range(m->name() + " refuses a read of " + std::to_string(size) + " bytes at " + hex(address));
        }
        return v;
    }
    throw std::out_of_range("nothing is mapped at " + hex(address));
}

void Machine::debug_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    // Flash is writable here, which lets a debugger patch code.
    if (in_flash(address, size) || in_ram(address, size)) {
        uc_mem_write(uc_, address, &value, size);
        if (in_flash(address, size)) {
            // Code may have changed: forget what was translated and costed there.
            uc_ctl_remove_cache(uc_, address & ~3u, (address & ~3u) + 8);
            forget_blocks();
            // Records that the flash no longer holds just what the image put there.
            flash_patched_ = true;
        }
        return;
    }
    if (Peripheral* m = model_at(address, 1)) {
        // Unlike debug_read, which peeks, this is the model's ordinary write, with whatever
        // effects the register has.
        if (!m->write(address - m->base(), size, value)) {
            throw std::out_of_range(m->name() + " refuses a write of " + std::to_string(size) + " bytes at " +
                                    hex(address));
        }
        return;
    }
    throw std::out_of_range("nothing is mapped at " + hex(address));
}

std::uint32_t Machine::read32(std::uint32_t a) { return debug_read(a, 4); }
std::uint16_t Machine::read16(std::uint32_t a) { return static_cast<std::uint16_t>(debug_read(a, 2)); }
std::uint8_t Machine::read8(std::uint32_t a) { return static_cast<std::uint8_t>(debug_read(a, 1)); }
void Machine::write32(std::uint32_t a, std::uint32_t v) { debug_write(a, 4, v); }
void Machine::write16(std::uint32_t a, std::uint16_t v) { debug_write(a, 2, v); }
void Machine::write8(std::uint32_t a, std::uint8_t v) { debug_write(a, 1, v); }

std::vector<std::uint8_t> Machine::read_bytes(std::uint32_t address, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // The quick path needs the whole range in one memory. With n = 0 the address is not checked
    // and the result is empty.
    if (n != 0 && (in_flash(address, n) || in_ram(address, n))) {
        uc_mem_read(uc_, address, out.data(), n);
        return out;
    }
    // Peripherals are read one byte at a time, so a model that refuses byte reads makes this
    // throw, as does the first unmapped address.
    for (std::size_t i = 0; i < n; ++i) out[i] = read8(address + static_cast<std::uint32_t>(i));
    return out;
}

void Machine::write_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    // Into flash or RAM in one go: what was translated and decoded there is forgotten once.
    if (!bytes.empty() && (in_flash(address, bytes.size()) || in_ram(address, bytes.size()))) {
        uc_mem_write(uc_, address, bytes.data(), bytes.size());
        if (in_flash(address, bytes.size())) {
            // The start is aligned down and 8 is added to make up for it: 10 bytes at 0x102 drop
            // 0x100 to 0x112, past the last byte written at 0x10B.
            uc_ctl_remove_cache(uc_, address & ~3u, (address & ~3u) + static_cast<std::uint32_t>(bytes.size()) + 8);
            forget_blocks();
            flash_patched_ = true;
        }
        return;
    }
    // If a byte is refused, the exception leaves the ones before it written.
    for (std::size_t i = 0; i < bytes.size(); ++i) write8(address + static_cast<std::uint32_t>(i), bytes[i]);
}

// --- globals ---------------------------------------------------------------------------------

std::uint32_t Machine::global(const std::string& name) {
    const Symbol& s = symbol(name);
    // Only sizes that debug_read can return as one value are taken; arrays and structures go
    // through global_bytes.
    if (s.size != 1 && s.size != 2 && s.size != 4) {
        throw std::runtime_error("global " + name + " has " + std::to_string(s.size) +
                                 " bytes; read it with global_bytes");
    }
    return debug_read(s.address, s.size);
}

void Machine::set_global(const std::string& name, std::uint32_t value) {
    const Symbol& s = symbol(name);
    if (s.size != 1 && s.size != 2 && s.size != 4) {
        throw std::runtime_error("global " + name + " has " + std::to_string(s.size) + " bytes");
    }
    debug_write(s.address, s.size, value);
}

std::vector<std::uint8_t> Machine::global_bytes(const std::string& name) {
    const Symbol& s = symbol(name);
    return read_bytes(s.address, s.size);
}

// --- stack painting --------------------------------------------------------------------------

void Machine::paint_stack(std::uint32_t pattern) {
    if (!stack_symbols_) throw std::runtime_error("paint_stack: the image has no Stack_Mem/__initial_sp");
    // Only words below the current stack pointer are painted, so the frames in use survive. With
    // stack_low_ at 0x1000 and SP at 0x1010, the words 0x1000 to 0x100C are filled.
    const std::uint32_t sp = reg(13) & ~3u;
    for (std::uint32_t a = stack_low_; a + 4 <= sp && a + 4 <= stack_high_; a += 4) {
        uc_mem_write(uc_, a, &pattern, 4);
    }
    // The pattern is kept because stack_high_water must compare with the same value.
    state_.paint = pattern;
    state_.painted = true;
}

std::uint32_t Machine::stack_high_water() {
    if (!state_.painted) throw std::logic_error("stack_high_water: paint_stack was not called");
    // The stack grows down, so the first changed word from the bottom marks the deepest use. With
    // stack_high_ at 0x1400 and that word at 0x1300, the result is 0x100 bytes.
    for (std::uint32_t a = stack_low_; a + 4 <= stack_high_; a += 4) {
        std::uint32_t w = 0;
        uc_mem_read(uc_, a, &w, 4);
        // What was in use when paint_stack ran was not painted, so it counts as used too. A word
        // that the program sets to the pattern itself looks untouched, so choose a pattern that is
        // unlikely as data.
        if (w != state_.paint) return stack_high_ - a;
    }
    // Reached only if every word up to stack_high_ still holds the pattern.
    return 0;
}

}  // namespace sim
