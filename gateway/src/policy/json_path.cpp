// A single-pass JSON reader for the payload paths of approval conditions.
//
// It accepts a strict subset of what nlohmann::json::parse accepts and must
// agree with the DOM on every leaf it reports. Everything below errs on the
// side of giving up: a `false` from any step means "ask the DOM".

#include "gateway/src/policy/json_path.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace vl::gateway::policy {

namespace {

using Mask = std::uint64_t;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// The array index a token names: decimal, no sign, no leading zeros.
std::optional<std::size_t> array_index(const std::string& token) {
    if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    std::size_t index = 0;
    for (char c : token) {
        if (!is_digit(c)) return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index;
}

/// Four hex digits at s[pos..pos+4), or -1.
int read_hex4(std::string_view s, std::size_t pos) {
    if (pos + 4 > s.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = platform::hex_digit_value(s[pos + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

/// True for the bytes a string may hold as they are: printable ASCII but '"' and '\\'.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

/// Flags (0x80 in the byte) the bytes of `word` that are not plain. The
/// lowest flag is exact (later ones may be borrow artefacts), so on a
/// little-endian machine it marks the first byte that is not plain.
constexpr std::uint64_t special_bytes(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
    return below(word, 0x20) | (word & kHigh) | below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1);
}

/// The position of the first byte at or after `pos` that is not plain.
std::size_t skip_plain(std::string_view s, std::size_t pos) {
    if constexpr (std::endian::native == std::endian::little) {
        while (pos + 8 <= s.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + pos, sizeof word);
            if (const std::uint64_t special = special_bytes(word); special != 0) {
                return pos + static_cast<std::size_t>(std::countr_zero(special)) / 8;
            }
            pos += 8;
        }
    }
    while (pos < s.size() && is_plain(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

/// The code point of the escape at s[pos] ('\\'), surrogate pairs joined;
/// `length` receives the escape's length. -1 when the escape is invalid.
long escape_code_point(std::string_view s, std::size_t pos, std::size_t& length) {
    if (pos + 1 >= s.size()) return -1;
    length = 2;
    switch (s[pos + 1]) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u': break;
        default: return -1;
    }
    const int first = read_hex4(s, pos + 2);
    length = 6;
    if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return -1;
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (pos + 7 >= s.size() || s[pos + 6] != '\\' || s[pos + 7] != 'u') return -1;
    const int second = read_hex4(s, pos + 8);
    if (second < 0xDC00 || second > 0xDFFF) return -1;
    length = 12;
    return 0x10000 + ((static_cast<long>(first) - 0xD800) << 10) + (second - 0xDC00);
}

/// The decoded text of a string body whose escapes were already checked.
void decode_string(std::string_view body, std::string& out) {
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '\\') {
            out.push_back(body[i]);
            ++i;
            continue;
        }
        std::size_t length = 0;
        append_utf8(out, static_cast<std::uint32_t>(escape_code_point(body, i, length)));
        i += length;
    }
}

/// A number as the DOM stores it (an unsigned or signed 64-bit integer when
/// the token has no fraction nor exponent and fits, else the nearest double),
/// converted to double. nullopt when out of the double range: the DOM refuses
/// overflow and may round underflow differently.
std::optional<double> number_value(std::string_view token, bool integral) {
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (integral) {
        if (token.front() == '-') {
            std::int64_t v = 0;
            const auto [ptr, ec] = std::from_chars(first, last, v);
            if (ec == std::errc() && ptr == last) return static_cast<double>(v);
        } else {
            std::uint64_t v = 0;
            const auto [ptr, ec] = std::from_chars(first, last, v);
            if (ec == std::errc() && ptr == last) return static_cast<double>(v);
        }
    }
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return v;
}

}  // namespace

/// The reader itself: iterative, one frame per open container. `want` masks
/// carry the paths that reach the value being read.
class JsonScanner {
public:
    JsonScanner(std::string_view json, std::span<const JsonPathTokens> paths, JsonPathValues& out)
        : s_(json), paths_(paths), out_(out) {}

    bool run() {
        if (paths_.size() > JsonPathValues::kMaxPaths) return false;
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            out_.slots_[i] = JsonPathValues::Slot{JsonLeaf::Kind::Missing, false, 0.0, 0, 0};
        }
        Mask want = paths_.size() == 64 ? ~Mask{0} : (Mask{1} << paths_.size()) - 1;
        skip_space();
        while (true) {
            bool opened = false;
            if (!read_value(want, opened)) return false;
            if (opened) {
                skip_space();
                if (at_close()) {
                    ++pos_;
                    --depth_;
                } else {
                    if (!enter_member(want)) return false;
                    continue;
                }
            }
            // A value is complete: close containers until a member follows.
            while (true) {
                skip_space();
                if (depth_ == 0) return pos_ == s_.size();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    skip_space();
                    if (!next_member(want)) return false;
                    break;
                }
                if (!at_close()) return false;
                ++pos_;
                --depth_;
            }
        }
    }

private:
    struct Frame {
        Mask active;  ///< paths that reach this container
        Mask seen;    ///< paths whose key already occurred in this object
        std::size_t index;
        bool is_array;
    };

    void skip_space() {
        while (pos_ < s_.size() && is_json_space(s_[pos_])) ++pos_;
    }

    bool at_close() const {
        if (pos_ >= s_.size()) return false;
        return s_[pos_] == (frames_[depth_ - 1].is_array ? ']' : '}');
    }

    /// Paths of `want` that end at the current depth.
    Mask ending_here(Mask want) const {
        Mask out = 0;
        for (Mask m = want; m != 0; m &= m - 1) {
            const int p = std::countr_zero(m);
            if (paths_[static_cast<std::size_t>(p)].size() == depth_) out |= Mask{1} << p;
        }
        return out;
    }

    void record(Mask leaves, JsonLeaf::Kind kind, double number = 0.0, bool decoded = false, std::size_t offset = 0,
                std::size_t size = 0) {
        for (Mask m = leaves; m != 0; m &= m - 1) {
            out_.slots_[static_cast<std::size_t>(std::countr_zero(m))] =
                JsonPathValues::Slot{kind, decoded, number, offset, size};
        }
    }

    /// Reads one value. A container is only opened (frame pushed, `opened` set).
    bool read_value(Mask want, bool& opened) {
        if (pos_ >= s_.size()) return false;
        const Mask leaves = ending_here(want);
        const char c = s_[pos_];
        switch (c) {
            case '{':
            case '[':
                if (depth_ == JsonPathValues::kMaxDepth) return false;
                record(leaves, JsonLeaf::Kind::Other);
                frames_[depth_++] = Frame{want & ~leaves, 0, 0, c == '['};
                ++pos_;
                opened = true;
                return true;
            case '"': return read_string_value(leaves);
            case 't': return read_literal("true", leaves);
            case 'f': return read_literal("false", leaves);
            case 'n': return read_literal("null", leaves);
            default: return read_number(leaves);
        }
    }

    bool read_literal(std::string_view word, Mask leaves) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        record(leaves, JsonLeaf::Kind::Other);
        return true;
    }

    /// At a '"': checks the string through its closing quote. `body` receives
    /// the text between the quotes, `escaped` whether it holds escapes.
    bool read_string(std::string_view& body, bool& escaped) {
        const std::size_t start = ++pos_;
        escaped = false;
        while (pos_ < s_.size()) {
            pos_ = skip_plain(s_, pos_);
            if (pos_ >= s_.size()) break;
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                body = s_.substr(start, pos_ - start);
                ++pos_;
                return true;
            }
            if (c == '\\') {
                std::size_t length = 0;
                if (escape_code_point(s_, pos_, length) < 0) return false;
                escaped = true;
                pos_ += length;
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                ++pos_;
            } else {
                const std::size_t length = platform::utf8_sequence_length(s_, pos_);
                if (length == 0) return false;
                pos_ += length;
            }
        }
        return false;
    }

    bool read_string_value(Mask leaves) {
        std::string_view body;
        bool escaped = false;
        if (!read_string(body, escaped)) return false;
        if (leaves == 0) return true;
        if (!escaped) {
            record(leaves, JsonLeaf::Kind::String, 0.0, false, static_cast<std::size_t>(body.data() - s_.data()),
                   body.size());
            return true;
        }
        const std::size_t offset = out_.decoded_.size();
        decode_string(body, out_.decoded_);
        record(leaves, JsonLeaf::Kind::String, 0.0, true, offset, out_.decoded_.size() - offset);
        return true;
    }

    /// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; what follows is left to the caller.
    bool read_number(Mask leaves) {
        const std::size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size() || !is_digit(s_[pos_])) return false;
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            skip_digits();
        }
        const std::size_t int_digits = pos_ - start - (s_[start] == '-' ? 1 : 0);
        bool integral = true;
        bool exponent = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (pos_ >= s_.size() || !is_digit(s_[pos_])) return false;
            skip_digits();
            integral = false;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size() || !is_digit(s_[pos_])) return false;
            skip_digits();
            integral = false;
            exponent = true;
        }
        // Without an exponent, fewer than 300 integer digits cannot leave the
        // double range, so only leaves and long or scaled numbers are converted.
        if (leaves == 0 && !exponent && int_digits < 300) return true;
        const auto value = number_value(s_.substr(start, pos_ - start), integral);
        if (!value) return false;
        record(leaves, JsonLeaf::Kind::Number, *value);
        return true;
    }

    void skip_digits() {
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }

    /// Just after '{' or '[' with a member following.
    bool enter_member(Mask& want) { return frames_[depth_ - 1].is_array ? array_member(want) : object_member(want); }

    /// Just after a ',' inside the innermost container.
    bool next_member(Mask& want) {
        Frame& frame = frames_[depth_ - 1];
        if (!frame.is_array) return object_member(want);
        ++frame.index;
        return array_member(want);
    }

    bool array_member(Mask& want) {
        const Frame& frame = frames_[depth_ - 1];
        want = 0;
        for (Mask m = frame.active; m != 0; m &= m - 1) {
            const int p = std::countr_zero(m);
            const auto index = array_index(paths_[static_cast<std::size_t>(p)][depth_ - 1]);
            if (index && *index == frame.index) want |= Mask{1} << p;
        }
        return true;
    }

    /// Reads `"key" :` and selects the paths that continue through the key.
    bool object_member(Mask& want) {
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        std::string_view key;
        bool escaped = false;
        if (!read_string(key, escaped) || escaped) return false;
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
        skip_space();
        Frame& frame = frames_[depth_ - 1];
        want = 0;
        for (Mask m = frame.active; m != 0; m &= m - 1) {
            const int p = std::countr_zero(m);
            if (paths_[static_cast<std::size_t>(p)][depth_ - 1] == key) want |= Mask{1} << p;
        }
        // A repeated key: the DOM keeps the last one; leave that to it.
        if ((want & frame.seen) != 0) return false;
        frame.seen |= want;
        return true;
    }

    std::string_view s_;
    std::span<const JsonPathTokens> paths_;
    JsonPathValues& out_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::array<Frame, JsonPathValues::kMaxDepth> frames_;
};

bool JsonPathValues::scan(std::string_view json, std::span<const JsonPathTokens> paths) {
    json_ = json;
    decoded_.clear();
    return JsonScanner(json, paths, *this).run();
}

JsonLeaf JsonPathValues::leaf(std::size_t i) const {
    const Slot& slot = slots_[i];
    JsonLeaf out;
    out.kind = slot.kind;
    out.number = slot.number;
    if (slot.kind == JsonLeaf::Kind::String) {
        out.text = (slot.decoded ? std::string_view(decoded_) : json_).substr(slot.offset, slot.size);
    }
    return out;
}

const nlohmann::json* find_json_path(const nlohmann::json& root, const JsonPathTokens& tokens) {
    const nlohmann::json* node = &root;
    for (const std::string& token : tokens) {
        if (node->is_object()) {
            const auto it = node->find(token);
            if (it == node->end()) return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            const auto index = array_index(token);
            if (!index || *index >= node->size()) return nullptr;
            node = &(*node)[*index];
        } else {
            return nullptr;
        }
    }
    return node;
}

JsonLeaf json_leaf(const nlohmann::json* node) {
    JsonLeaf out;
    if (node == nullptr) return out;
    if (node->is_number()) {
        out.kind = JsonLeaf::Kind::Number;
        out.number = node->get<double>();
    } else if (node->is_string()) {
        out.kind = JsonLeaf::Kind::String;
        out.text = node->get_ref<const std::string&>();
    } else {
        out.kind = JsonLeaf::Kind::Other;
    }
    return out;
}

}  // namespace vl::gateway::policy
