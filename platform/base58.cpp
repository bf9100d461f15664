/*
 * Converts between bytes and base58 text by treating the input as one big number and rebuilding it
 * digit by digit in a little-endian vector, so each input symbol costs a pass over every digit
 * produced so far. Leading zero bytes and leading '1' characters are counted apart and mapped one
 * to one, since the numeric conversion alone would drop them. Decoding rejects any character whose
 * reverse-table entry is -1.
 */
#include "platform/base58.h"

#include <array>

namespace vl::platform {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Reverse lookup built at compile time: each alphabet character maps to its position, every other
// byte value to -1.
constexpr std::array<std::int8_t, 256> make_index() {
    std::array<std::int8_t, 256> index{};
    for (auto& v : index) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return index;
}

constexpr std::array<std::int8_t, 256> kIndex = make_index();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

    // Base-58 digits, least significant first. log(256)/log(58) < 1.37.
    std::vector<std::uint8_t> digits;
    // The +1 keeps the reservation nonzero when the input is empty or all zeros.
    digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        // Multiplies the number so far by 256 and adds this byte. Bytes {1, 0}: the first gives
        // digits [1]; the second turns 1 into 256, stored as [24, 4] and printed as "5R".
        unsigned carry = bytes[i];
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }

    // Leading zeros come first as '1's, then the digits reversed to most significant first.
    std::string out(zeros, '1');
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
    return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
    if (text.size() > kBase58MaxDecodeLength) return std::nullopt;
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;

    // Base-256 digits, least significant first. log(58)/log(256) < 0.74.
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() - ones) * 74 / 100 + 1);
    for (std::size_t i = ones; i < text.size(); ++i) {
        const int value = kIndex[static_cast<unsigned char>(text[i])];
        if (value < 0) return std::nullopt;
        // Multiplies the number so far by 58 and adds this character's value, keeping the low byte
        // in each slot and carrying the rest.
        unsigned carry = static_cast<unsigned>(value);
        for (auto& b : bytes) {
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }

    // "11" decodes to {0, 0}; the empty text gives an empty vector.
    std::vector<std::uint8_t> out(ones, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

}  // namespace vl::platform
