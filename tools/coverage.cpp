// qelvano-coverage: the firmware lines that a recorded run executed (make coverage).
//
//   qelvano-coverage --blocks DIR --info FILE [--root DIR] build/firmware/qelvano.elf
//
// Reads the block files that the machines wrote into DIR (QELVANO_COVERAGE), keeps those of
// the image, maps them to source lines, writes the lcov trace file and prints line coverage per
// source file.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/core/source_lines.h"
#include "sim/trace/coverage.h"

int main(int argc, char** argv) {
    CLI::App app{"Maps the firmware code that recorded runs executed to source lines."};
    std::string image, blocks, info, root = std::filesystem::current_path().string();
    app.add_option("image", image, "the firmware image (.elf with debug information)")->required()->check(CLI::ExistingFile);
    app.add_option("--blocks", blocks, "the folder of block files")->required()->check(CLI::ExistingDirectory);
    app.add_option("--info", info, "the lcov trace file to write")->required();
    app.add_option("--root", root, "show source files relative to this folder");
    CLI11_PARSE(app, argc, argv);

    try {
        const sim::SourceLines source(image);
        if (!source.has_lines()) {
            std::fprintf(stderr, "qelvano-coverage: %s has no line information (build it with -g)\n", image.c_str());
            return 1;
        }
        const auto executed = sim::read_blocks(blocks);
        const auto key = std::filesystem::weakly_canonical(image).string();
        const auto it = executed.find(key);
        const sim::AddressSet none;
        const sim::LineCoverage coverage(source, it == executed.end() ? none : it->second);
        std::ofstream out(info);
        coverage.write_lcov(out, std::filesystem::path(image).stem().string());
        out.close();
        if (!out) {
            std::fprintf(stderr, "qelvano-coverage: cannot write %s\n", info.c_str());
            return 1;
        }
        std::printf("line coverage of %s over %zu recorded image(s):\n", image.c_str(), executed.size());
        coverage.write_summary(std::cout, root);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelvano-coverage: %s\n", e.what());
        return 1;
    }
    return 0;
}
