#include "gateway/src/storage/json_text.h"

#include "platform/utf8.h"

namespace vl::gateway::storage {

namespace {

// A recursive-descent reader that accepts only text equal to the dump of its own parse. Nesting is
// bounded by the caller's depth, so the recursion is too.
class CompactReader {
public:
    CompactReader(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

    bool whole() { return value(0) && at_ == s_.size(); }

private:
    bool value(std::size_t depth) {
        if (at_ >= s_.size()) return false;
        switch (s_[at_]) {
            case '{':
                return depth < max_depth_ && object(depth + 1);
            case '[':
                return depth < max_depth_ && array(depth + 1);
            case '"':
                return string(nullptr);
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return integer();
        }
    }

    bool object(std::size_t depth) {
        ++at_;  // '{'
        if (take('}')) return true;
        std::string_view previous;
        bool first = true;
        for (;;) {
            std::string_view key;
            if (at_ >= s_.size() || s_[at_] != '"' || !string(&key)) return false;
            // Members come out of a parse in ascending byte order of their keys, each key once.
            if (!first && !(previous < key)) return false;
            previous = key;
            first = false;
            if (!take(':') || !value(depth)) return false;
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    bool array(std::size_t depth) {
        ++at_;  // '['
        if (take(']')) return true;
        for (;;) {
            if (!value(depth)) return false;
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    // A string; with `key`, one without escapes (its raw bytes are then its value, for the order check).
    bool string(std::string_view* key) {
        ++at_;  // '"'
        const std::size_t begin = at_;
        while (at_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                if (key != nullptr) *key = s_.substr(begin, at_ - begin);
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (key != nullptr || !escape()) return false;
            } else if (const std::size_t n = platform::utf8_sequence_length(s_, at_); n != 0) {
                at_ += n;  // well-formed UTF-8 only, as the parse accepts it
            } else {
                return false;
            }
        }
        return false;
    }

    // The escapes the dump writes: the short forms for quote, backslash, \b \f \n \r \t, and \u00xx with
    // lower-case hex for the other control characters.
    bool escape() {
        if (at_ + 1 >= s_.size()) return false;
        switch (s_[at_ + 1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                at_ += 2;
                return true;
            case 'u': {
                if (at_ + 6 > s_.size() || s_[at_ + 2] != '0' || s_[at_ + 3] != '0') return false;
                const int high = lower_hex(s_[at_ + 4]);
                const int low = lower_hex(s_[at_ + 5]);
                if (high < 0 || high > 1 || low < 0) return false;
                const int c = high * 16 + low;
                if (c == 0x08 || c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d) return false;
                at_ += 6;
                return true;
            }
            default:
                return false;
        }
    }

    static int lower_hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    // An integer the parse keeps as an integer (int64 when negative, uint64 otherwise), so the dump writes the
    // same digits: no fraction, no exponent, no leading zero, no "-0".
    bool integer() {
        const bool negative = take('-');
        const std::size_t begin = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        const std::string_view digits = s_.substr(begin, at_ - begin);
        if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative))) return false;
        if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')) return false;
        const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
        return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
    }

    bool word(std::string_view w) {
        if (s_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    bool take(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::string_view s_;
    std::size_t max_depth_;
    std::size_t at_ = 0;
};

}  // namespace

bool is_compact_json(std::string_view text, std::size_t max_depth) { return CompactReader(text, max_depth).whole(); }

StorageResult<std::optional<std::string>> audit_payload_text(const StorageAuditEvent& event) {
    if (event.payload_text) return std::optional<std::string>(*event.payload_text);
    if (!event.payload) return std::optional<std::string>();
    auto text = compact_json(*event.payload, "payload serialize");
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
}

}  // namespace vl::gateway::storage
