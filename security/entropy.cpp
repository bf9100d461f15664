/*
 * Computes the Shannon entropy of a byte string. It counts each byte value and marks the values
 * that occur in a 256-bit mask, then sums -p*log2(p) over the marked values in ascending order.
 * Inputs of up to 64 bytes read each term from a table built on first use; longer inputs compute
 * each term directly.
 */
#include "security/entropy.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vl::security {
namespace {

// Short strings (the common case) use precomputed terms; the values are the
// same doubles the direct formula produces, so results do not depend on the
// length of the input.
constexpr std::size_t kTableMax = 64;

struct TermTable {
    std::array<std::array<double, kTableMax + 1>, kTableMax + 1> term{};
    TermTable() {
        for (std::size_t n = 1; n <= kTableMax; ++n) {
            for (std::size_t c = 1; c <= n; ++c) {
                const double p = static_cast<double>(c) / static_cast<double>(n);
                // With n=4 and c=2, p is 0.5 and the term is 0.5. Row and column 0 stay zero and
                // are never read.
                term[n][c] = -p * std::log2(p);
            }
        }
    }
};

const TermTable& terms() {
    static const TermTable table;
    return table;
}

template <class Count>
void histogram(std::string_view bytes, Count (&counts)[256], std::uint64_t (&present)[4]) {
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        ++counts[b];
        // Byte 200 sets bit 8 of word 3.
        present[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
}

}  // namespace

double shannon_entropy(std::string_view bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return 0.0;
    std::uint64_t present[4] = {};
    double sum = 0.0;
    // With n at most 64, every count fits in uint8.
    if (n <= kTableMax) {
        std::uint8_t counts[256] = {};
        histogram(bytes, counts, present);
        const auto& row = terms().term[n];
        for (int word = 0; word < 4; ++word) {
            // Each pass clears the lowest set bit, whose index countr_zero gives, so each present
            // value is summed once.
            for (std::uint64_t bits = present[word]; bits != 0; bits &= bits - 1) {
                sum += row[counts[word * 64 + std::countr_zero(bits)]];
            }
        }
        return sum;
    }
    std::uint32_t counts[256] = {};
    histogram(bytes, counts, present);
    const double len = static_cast<double>(n);
    for (int word = 0; word < 4; ++word) {
        for (std::uint64_t bits = present[word]; bits != 0; bits &= bits - 1) {
            const double p = static_cast<double>(counts[word * 64 + std::countr_zero(bits)]) / len;
            sum += -p * std::log2(p);
        }
    }
    return sum;
}

}  // namespace vl::security
