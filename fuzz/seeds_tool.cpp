// qelvano-fuzz-seeds DIR: writes the fuzzer's seed corpus (seeds.h) into DIR, one file a seed.
#include <cstdio>
#include <fstream>

#include "fuzz/seeds.h"

int main(int argc, char** argv) {
    // Wrong usage exits with 2, a failed write with 1, so a calling script can tell them apart.
    if (argc != 2) {
        std::fprintf(stderr, "usage: qelvano-fuzz-seeds DIR\n");
        return 2;
    }
    for (const fuzz::Seed& s : fuzz::seeds()) {
        const std::vector<std::uint8_t> bytes = fuzz::write_schedule(s.events);
        // Truncating lets a rerun replace older seeds, but a file whose seed has left seeds()
        // stays in DIR and must be deleted by hand.
        std::ofstream out(std::string(argv[1]) + "/" + s.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "qelvano-fuzz-seeds: cannot write %s/%s\n", argv[1], s.name.c_str());
            return 1;
        }
    }
    return 0;
}
