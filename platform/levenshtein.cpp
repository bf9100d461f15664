/*
 * Computes byte-wise edit distance with the usual dynamic-programming table, keeping only one row,
 * indexed over the shorter string.
 */
#include "platform/levenshtein.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace vl::platform {

std::size_t levenshtein(std::string_view a, std::string_view b) {
    // Keep one row over the shorter string.
    if (a.size() < b.size()) std::swap(a, b);
    // When both strings are empty, this returns 0.
    if (b.empty()) return a.size();

    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal carries the previous row's value at j-1, which row[j-1] has already
        // overwritten. Example: "kitten" against "sitting" yields 3.
        std::size_t diagonal = row[0];  // distance(a[0..i-1), b[0..j-1)) for j = 0
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace vl::platform
