// The fuzzer's seed corpus: inputs made of the protocol's own frames, one for every key report
// the display sends (every button of every picture), the clock and text reports, the PC's
// bridged frames, the board's keys and the analog inputs. tests/fuzz/corpus holds them as
// files (qelvano-fuzz-seeds writes them; a test checks the files are these).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/schedule.h"

namespace fuzz {

struct Seed {
    std::string name;  // the file's name
    std::vector<Event> events;
};

std::vector<Seed> seeds();

}  // namespace fuzz
