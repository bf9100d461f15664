#include "security/aho_corasick.h"

#include <deque>
#include <limits>

namespace vl::security {
namespace {

unsigned char fold(unsigned char b) { return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b; }

// The trie before it is turned into a DFA: sparse children per node.
struct TrieNode {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // class -> node
    std::int32_t terminal = -1;                                    // lowest literal index ending exactly here
    std::uint32_t depth = 0;
};

std::optional<std::uint32_t> child_of(const TrieNode& node, std::uint8_t cls) {
    for (const auto& [c, target] : node.children) {
        if (c == cls) return target;
    }
    return std::nullopt;
}

}  // namespace

std::optional<AhoCorasick> AhoCorasick::build(std::span<const std::string_view> patterns) {
    AhoCorasick ac;
    ac.pattern_count_ = patterns.size();

    // Byte classes: one per distinct folded byte used by a literal, class 0 for
    // every other byte. Keeps the transition table small.
    std::uint8_t folded_class[256] = {};
    std::size_t classes = 1;
    for (std::string_view p : patterns) {
        if (p.empty()) return std::nullopt;
        for (char ch : p) {
            unsigned char f = fold(static_cast<unsigned char>(ch));
            if (folded_class[f] == 0) folded_class[f] = static_cast<std::uint8_t>(classes++);
        }
    }
    for (int b = 0; b < 256; ++b) ac.byte_class_[b] = folded_class[fold(static_cast<unsigned char>(b))];
    ac.class_count_ = classes;

    std::vector<TrieNode> trie(1);
    std::vector<std::uint32_t> pattern_len(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        std::uint32_t node = 0;
        for (char ch : patterns[i]) {
            std::uint8_t cls = ac.byte_class_[static_cast<unsigned char>(ch)];
            auto next = child_of(trie[node], cls);
            if (!next) {
                if (trie.size() >= (kMatchFlag - 1) / classes) return std::nullopt;
                next = static_cast<std::uint32_t>(trie.size());
                trie.push_back(TrieNode{{}, -1, trie[node].depth + 1});
                trie[node].children.emplace_back(cls, *next);
            }
            node = *next;
        }
        if (trie[node].terminal < 0) trie[node].terminal = static_cast<std::int32_t>(i);
        pattern_len[i] = static_cast<std::uint32_t>(patterns[i].size());
    }

    const std::size_t n = trie.size();
    ac.transitions_.assign(n * classes, 0);
    ac.depth_.resize(n);
    ac.output_.assign(n, kNoMatch);
    ac.output_len_.assign(n, 0);
    std::vector<std::uint32_t> fail(n, 0);

    // Breadth-first: a node's failure state (longest proper suffix present in
    // the trie) is always shallower, so its row is complete when we need it.
    std::deque<std::uint32_t> queue;
    queue.push_back(0);
    while (!queue.empty()) {
        std::uint32_t s = queue.front();
        queue.pop_front();
        ac.depth_[s] = trie[s].depth;
        if (trie[s].terminal >= 0) {
            ac.output_[s] = trie[s].terminal;
            ac.output_len_[s] = trie[s].depth;
        } else if (s != 0) {
            ac.output_[s] = ac.output_[fail[s]];
            ac.output_len_[s] = ac.output_len_[fail[s]];
        }
        std::uint32_t* row = &ac.transitions_[static_cast<std::size_t>(s) * classes];
        const std::uint32_t* fail_row = &ac.transitions_[static_cast<std::size_t>(fail[s]) * classes];
        for (std::size_t c = 0; c < classes; ++c) row[c] = (s == 0) ? 0 : fail_row[c];
        for (const auto& [cls, child] : trie[s].children) {
            fail[child] = (s == 0) ? 0 : (fail_row[cls] & ~kMatchFlag);
            row[cls] = child;
            queue.push_back(child);
        }
    }
    // Store targets as row offsets and flag every transition into a state that
    // ends a literal.
    for (auto& t : ac.transitions_) {
        const bool ends_literal = ac.output_[t] != kNoMatch;
        t = static_cast<std::uint32_t>(t * classes) | (ends_literal ? kMatchFlag : 0);
    }

    // Bytes of each class (a letter and its other case, or one byte).
    std::vector<std::vector<unsigned char>> members(classes);
    for (int b = 0; b < 256; ++b) members[ac.byte_class_[b]].push_back(static_cast<unsigned char>(b));
    ac.start_pairs_.assign(65536 / 64, 0);
    ac.pair_filter_ = true;
    for (std::string_view p : patterns) {
        if (p.size() < 2) {
            ac.pair_filter_ = false;
            break;
        }
        for (unsigned char a : members[ac.byte_class_[static_cast<unsigned char>(p[0])]]) {
            for (unsigned char b : members[ac.byte_class_[static_cast<unsigned char>(p[1])]]) {
                const unsigned index = (static_cast<unsigned>(a) << 8) | b;
                ac.start_pairs_[index >> 6] |= std::uint64_t{1} << (index & 63);
            }
        }
    }
    return ac;
}

std::optional<AhoCorasick::Match> AhoCorasick::find_first(std::string_view text, std::size_t from) const {
    if (transitions_.empty()) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = from;
    std::uint32_t state = 0;
    bool have_best = false;
    Match best;
    for (;;) {
        if (i >= n) return have_best ? std::optional<Match>(best) : std::nullopt;
        if (state == 0 && !have_best && pair_filter_) {
            // No literal in progress: skip positions where none can begin.
            while (i + 1 < n && !may_start(data[i], data[i + 1])) ++i;
            if (i + 1 >= n) return std::nullopt;
        }
        state = next(state, data[i++]);
        if (!(state & kMatchFlag) && !have_best) continue;  // hot path
        const std::uint32_t s = (state & ~kMatchFlag) / static_cast<std::uint32_t>(class_count_);
        if (state & kMatchFlag) {
            const auto pattern = static_cast<std::size_t>(output_[s]);
            const std::size_t start = i - output_len_[s];
            if (!have_best || start < best.start || (start == best.start && pattern < best.pattern)) {
                best = Match{pattern, start, i};
                have_best = true;
            }
        }
        // Every later match starts at or after i - depth: once that is past the
        // best start, nothing can beat the best match any more.
        if (i - depth_[s] > best.start) return best;
    }
}

void AhoCorasick::find_all(std::string_view text, std::vector<Match>& out) const {
    std::size_t from = 0;
    while (auto match = find_first(text, from)) {
        out.push_back(*match);
        from = match->end;
    }
}

}  // namespace vl::security
