// A record of a UART's characters for those who look back at them (the bridge rule, tests):
// every character on either line from the moment it was made or last cleared, in the order
// they ended. It grows with the traffic: whoever keeps one clears it.
#pragma once

#include <vector>

#include "sim/chip/uart.h"

namespace sim {

class LineRecord final : public LineListener {
public:
    explicit LineRecord(Uart& uart) : uart_(uart) { uart_.add_listener(*this); }
    ~LineRecord() override { uart_.remove_listener(*this); }
    LineRecord(const LineRecord&) = delete;
    LineRecord& operator=(const LineRecord&) = delete;

    void on_character(const Uart::LineByte& c) override { traffic_.push_back(c); }
    // A reset of the UART starts its lines again, and the record with them.
    void on_reset() override { traffic_.clear(); }

    const std::vector<Uart::LineByte>& traffic() const { return traffic_; }
    void clear() { traffic_.clear(); }

private:
    Uart& uart_;
    std::vector<Uart::LineByte> traffic_;
};

}  // namespace sim
