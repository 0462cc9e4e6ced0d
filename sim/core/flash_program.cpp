// The flash controller's writes for the boot ROM (in-system programming).
#include <algorithm>
#include <stdexcept>

#include "sim/core/engine.h"
#include "sim/core/machine.h"

namespace sim {

namespace {

// The address is an offset into flash. 64-bit arguments keep the sum from wrapping, and a range
// that ends exactly at kFlashSize passes.
void check_range(std::uint64_t address, std::uint64_t size) {
    if (address + size > kFlashSize) {
        throw std::out_of_range("flash ends at " + std::to_string(kFlashSize) + "; " + std::to_string(size) +
                                " bytes at " + std::to_string(address) + " lie beyond it");
    }
}

}  // namespace

void Machine::program_flash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    check_range(address, bytes.size());
    // Programming can only clear bits: 0x3C written over 0xF0 leaves 0x30. Getting a 1 back takes
    // erase_flash().
    for (std::size_t i = 0; i < bytes.size(); ++i) image_.flash[address + i] &= bytes[i];
    uc_mem_write(uc_, kFlashBase + address, image_.flash.data() + address, bytes.size());
    // Code already translated from the old bytes has to go, or the engine could keep running it.
    uc_ctl_remove_cache(uc_, kFlashBase + address, kFlashBase + address + static_cast<std::uint32_t>(bytes.size()));
    forget_blocks();
    image_hash_ = flash_hash(image_.flash);
}

void Machine::erase_flash(std::uint32_t address, std::uint32_t size) {
    check_range(address, size);
    // All bits set, so that the AND in program_flash() stores the next bytes unchanged.
    std::fill_n(image_.flash.begin() + address, size, std::uint8_t{0xFF});
    uc_mem_write(uc_, kFlashBase + address, image_.flash.data() + address, size);
    uc_ctl_remove_cache(uc_, kFlashBase + address, kFlashBase + address + size);
    forget_blocks();
    image_hash_ = flash_hash(image_.flash);
}

}  // namespace sim
