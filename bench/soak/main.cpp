// qelvano-soak: the firmware image on the simulated board under a person's random actions for a
// long stretch, with the watch of what must hold; prints faults and broken rules, the stack
// high-water and the simulator's speed. Exit status 1 if anything was found.
//
//   qelvano-soak [--hours H] [--minutes N] [--seed S] [IMAGE.elf]
//
// --hours: simulated time to run (default 1). --minutes: wall time to run instead, however much
// simulated time that gives.
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench/soak/soak.h"

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "qelvano-soak: " << why << "\n"
              << "usage: qelvano-soak [--hours H] [--minutes N] [--seed S] [IMAGE.elf]\n";
    std::exit(2);
}

double number(int& n, int argc, char** argv) {
    if (n + 1 >= argc) usage(std::string(argv[n]) + " needs a value");
    try {
        std::size_t used = 0;
        const double v = std::stod(argv[n + 1], &used);
        if (used != std::string(argv[n + 1]).size() || !(v >= 0)) throw std::invalid_argument("");
        ++n;
        return v;
    } catch (const std::exception&) {
        usage(std::string("not a number: ") + argv[n + 1]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    soak::Options options;
    options.image = QELVANO_ELF;
    double hours = 1;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        if (arg == "--hours") {
            hours = number(n, argc, argv);
        } else if (arg == "--minutes") {
            options.wall_limit = number(n, argc, argv) * 60;
        } else if (arg == "--seed") {
            options.seed = static_cast<std::uint32_t>(number(n, argc, argv));
        } else if (!arg.empty() && arg[0] == '-') {
            usage("unknown option " + arg);
        } else {
            options.image = arg;
        }
    }
    if (options.wall_limit > 0) hours = 10000;  // the wall time decides
    options.duration = static_cast<sim::Time>(hours * 3600.0 * 1e12);
    if (options.duration == 0) usage("nothing to run");
    options.progress = [](const std::string& line) { std::cout << line << std::endl; };

    std::cout << "soak of " << options.image << ", seed " << options.seed << ", ";
    if (options.wall_limit > 0) {
        std::cout << options.wall_limit / 60 << " min of wall time" << std::endl;
    } else {
        std::cout << hours << " h of simulated time" << std::endl;
    }
    try {
        const soak::Report report = soak::run(options);
        std::cout << soak::to_text(report);
        return report.findings.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "qelvano-soak: " << e.what() << "\n";
        return 2;
    }
}
