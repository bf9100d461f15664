#pragma once
// Multi-literal search automaton (Aho-Corasick compiled to a DFA) with
// leftmost-first, non-overlapping, ASCII case-insensitive matching.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vl::security {

/// A compiled set of literals. Immutable after `build`; safe to share.
class AhoCorasick {
public:
    /// One match: literal index and byte range [start, end) in the text.
    struct Match {
        std::size_t pattern = 0;
        std::size_t start = 0;
        std::size_t end = 0;
    };

    AhoCorasick() = default;

    /// Compiles `patterns` (matched ASCII case-insensitively: A-Z and a-z match
    /// each other, other bytes match exactly). Nullopt when a pattern is empty
    /// or the automaton would be too large.
    static std::optional<AhoCorasick> build(std::span<const std::string_view> patterns);

    /// Appends the matches in `text` to `out`, left to right. Among matches that
    /// begin at the leftmost possible position the literal listed first wins;
    /// the search resumes after each match.
    void find_all(std::string_view text, std::vector<Match>& out) const;

    /// The first match in `text` that begins at or after `from`, with the same
    /// leftmost-first rule; nullopt when there is none. `find_all` is this
    /// repeated from each match's end.
    std::optional<Match> find_first(std::string_view text, std::size_t from) const;

    std::size_t pattern_count() const { return pattern_count_; }

private:
    static constexpr std::uint32_t kMatchFlag = 0x80000000u;
    static constexpr std::int32_t kNoMatch = -1;

    // States are stored as the offset of their row in transitions_.
    std::uint32_t next(std::uint32_t state, unsigned char byte) const {
        return transitions_[(state & ~kMatchFlag) + byte_class_[byte]];
    }

    // True when some literal may begin with the two bytes a, b.
    bool may_start(unsigned char a, unsigned char b) const {
        const unsigned index = (static_cast<unsigned>(a) << 8) | b;
        return (start_pairs_[index >> 6] >> (index & 63)) & 1;
    }

    std::size_t pattern_count_ = 0;
    std::size_t class_count_ = 1;
    std::uint8_t byte_class_[256] = {};
    // transitions_[state row + class]: the target state's row, with kMatchFlag
    // set when the target state ends at least one literal.
    std::vector<std::uint32_t> transitions_;
    // Bit set of the byte pairs that begin a literal (case variants included),
    // used to skip text quickly while no literal is in progress. Only usable
    // when every literal is at least two bytes long.
    std::vector<std::uint64_t> start_pairs_;
    bool pair_filter_ = false;
    // Per state number (row / class_count_):
    std::vector<std::uint32_t> depth_;       // length of the state's string
    std::vector<std::int32_t> output_;       // longest literal ending here (or kNoMatch)
    std::vector<std::uint32_t> output_len_;  // its length
};

}  // namespace vl::security
