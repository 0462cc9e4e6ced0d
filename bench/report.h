// The benchmark's output: sections of tables with notes, and the goals with their figures,
// rendered as Markdown.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Table {
    std::string title;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;
};

struct Goal {
    std::string goal;
    std::string figure;
    std::optional<bool> met;  // empty: not measured
    std::string where;        // for a miss or a gap: where the cost lies
};

struct Report {
    std::vector<std::string> preamble;
    std::vector<Table> tables;
    std::vector<Goal> goals;
    std::string markdown() const;
};

// Number formatting used throughout.
std::string fixed(double value, int decimals);
std::string percent(double share);  // 0.9987 -> "99.87 %"

}  // namespace bench
