// Word accesses to a model's registers for the model tests: a refused access fails the test
// with the register's name.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "sim/core/peripheral.h"

namespace testing_support {

inline std::uint32_t read_register(sim::Peripheral& model, std::uint32_t offset) {
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(model.read(offset, 4, v)) << model.name() << " " << model.register_name(offset);
    return v;
}

inline void write_register(sim::Peripheral& model, std::uint32_t offset, std::uint32_t value) {
    EXPECT_TRUE(model.write(offset, 4, value)) << model.name() << " " << model.register_name(offset);
}

}  // namespace testing_support
