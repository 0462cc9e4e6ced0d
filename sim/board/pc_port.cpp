/*
 * Copies the values of the kept bytes, in arrival order, without their times.
 */
#include "sim/board/pc_port.h"

namespace sim {

std::vector<std::uint8_t> PcPort::received_bytes() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(received_.size());
    for (const auto& b : received_) bytes.push_back(b.value);
    return bytes;
}

}  // namespace sim
