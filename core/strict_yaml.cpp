/*
 * Parses YAML text into a tree of Value nodes under strict rules, then offers read helpers that
 * turn those nodes into C++ values. parse first rejects NUL bytes and invalid UTF-8, then feeds
 * yaml-cpp's event stream into a Builder. The Builder keeps a stack of open collections, resolves
 * each scalar by the core schema (null, bool, int, float, else text) and refuses duplicate or
 * non-scalar keys, a second document and tags that contradict the node. It also bounds nesting
 * depth and alias expansion by Limits. Any failure becomes an Error with a 1-based line and
 * column, and the document is dropped. The read_* helpers throw ReadError naming the setting and
 * what was found, with URL-like text redacted.
 */
#include "core/strict_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "core/config.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace vl::core::yaml {

// ---------------------------------------------------------------------------
// Error, Integer, Value

std::string Error::to_string() const {
    // An unknown Location, as to_location makes from a null mark, leaves the bare message;
    // otherwise both numbers are 1-based.
    if (!where.known()) return message;
    return message + " at line " + std::to_string(where.line) + ", column " + std::to_string(where.column);
}

std::optional<std::int64_t> Integer::as_int64() const {
    if (out_of_range) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > max) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    // A negative magnitude may reach 2^63: "-9223372036854775809" has magnitude max+2 and gives
    // nullopt.
    if (magnitude > max + 1) return std::nullopt;
    // Magnitude 2^63 is INT64_MIN itself; negating it as an int64 would overflow, so it is
    // returned directly.
    if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> Integer::as_uint64() const {
    if (out_of_range) return std::nullopt;
    // "-0" is negative with magnitude zero and reads as 0; any other negative is refused.
    if (negative && magnitude != 0) return std::nullopt;
    return magnitude;
}

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

// A blank null ("key:" with nothing after) keeps empty raw text; an explicit one stores "null"
// whatever word was written, so "~" also has raw "null".
Value Value::null(Location where, bool blank) {
    Value v;
    v.where_ = where;
    v.blank_ = blank;
    if (!blank) v.raw_ = "null";
    return v;
}

Value Value::boolean(bool b, std::string raw, Location where) {
    Value v;
    v.data_ = b;
    v.raw_ = std::move(raw);
    v.where_ = where;
    return v;
}

Value Value::integer(Integer i, std::string raw, Location where) {
    Value v;
    v.data_ = i;
    v.raw_ = std::move(raw);
    v.where_ = where;
    return v;
}

Value Value::real(double d, std::string raw, Location where) {
    Value v;
    v.data_ = d;
    v.raw_ = std::move(raw);
    v.where_ = where;
    return v;
}

Value Value::string(std::string s, Location where) {
    Value v;
    // raw_ is copied from s before s is moved into data_; the move would otherwise leave raw_
    // empty.
    v.raw_ = s;
    v.data_ = std::move(s);
    v.where_ = where;
    return v;
}

Value Value::sequence(Sequence items, Location where) {
    Value v;
    v.data_ = std::move(items);
    v.where_ = where;
    return v;
}

Value Value::mapping(Mapping entries, Location where) {
    Value v;
    v.data_ = std::move(entries);
    v.where_ = where;
    return v;
}

// The cast relies on Kind's enumerators following the order of data_'s alternatives.
Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }

std::optional<bool> Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&data_)) return *b;
    return std::nullopt;
}

const Integer* Value::as_integer() const { return std::get_if<Integer>(&data_); }

std::optional<double> Value::as_double() const {
    if (const double* d = std::get_if<double>(&data_)) return *d;
    if (const Integer* i = std::get_if<Integer>(&data_)) {
        if (i->out_of_range) return std::nullopt;
        // Magnitudes above 2^53 lose precision in the conversion; out-of-range integers give
        // nullopt instead.
        const double m = static_cast<double>(i->magnitude);
        return i->negative ? -m : m;
    }
    return std::nullopt;
}

Value::Sequence* Value::mutable_sequence() { return std::get_if<Sequence>(&data_); }
Value::Mapping* Value::mutable_mapping() { return std::get_if<Mapping>(&data_); }

const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
const Value::Sequence* Value::as_sequence() const { return std::get_if<Sequence>(&data_); }
const Value::Mapping* Value::as_mapping() const { return std::get_if<Mapping>(&data_); }

// Linear scan over entries; only string keys match, so an integer key 1 is not found by "1", and
// the first match wins.
const Value* Value::find(std::string_view key) const {
    const Mapping* m = as_mapping();
    if (m == nullptr) return nullptr;
    for (const MapEntry& e : *m) {
        const std::string* k = e.key.as_string();
        if (k != nullptr && *k == key) return &e.value;
    }
    return nullptr;
}

namespace {

// What copying a subtree creates: its nodes, and the bytes of its scalars' text.
struct SubtreeSize {
    std::size_t nodes = 0;
    std::size_t text_bytes = 0;
};

SubtreeSize subtree_size(const Value& v) {
    // Counts this node plus raw text, and string nodes count their text a second time since raw_
    // holds a copy. Example: {a: bc} gives 3 nodes and 0 + (1+1) + (2+2) = 6 bytes.
    SubtreeSize size{1, v.raw().size()};
    if (const std::string* text = v.as_string()) size.text_bytes += text->size();
    const auto add = [&size](const Value& child) {
        const SubtreeSize inner = subtree_size(child);
        size.nodes += inner.nodes;
        size.text_bytes += inner.text_bytes;
    };
    // Recursion depth is bounded by the builder's max_depth, since every tree it measures was
    // built under that limit.
    if (const Value::Sequence* items = v.as_sequence()) {
        for (const Value& item : *items) add(item);
    } else if (const Value::Mapping* entries = v.as_mapping()) {
        for (const MapEntry& e : *entries) {
            add(e.key);
            add(e.value);
        }
    }
    return size;
}

}  // namespace

std::size_t Value::node_count() const { return subtree_size(*this).nodes; }

std::string_view Value::kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Int: return "an integer";
        case Kind::Double: return "a float";
        case Kind::String: return "text";
        case Kind::Sequence: return "a sequence";
        case Kind::Mapping: return "a mapping";
    }
    // Reached only for a value outside the enumerators.
    return "a value";
}

// ---------------------------------------------------------------------------
// UTF-8

bool valid_utf8(std::string_view text) { return platform::is_valid_utf8(text); }

// ---------------------------------------------------------------------------
// Core-schema scalar resolution

namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";
constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The empty text counts as a null word, which is how "key:" resolves to null.
bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> resolve_bool(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

// Accumulates digits of `base`; marks out_of_range past 2^64-1.
std::optional<Integer> digits_to_integer(std::string_view digits, int base, bool negative) {
    // An empty digit string (such as "0x" with nothing after) is no integer.
    if (digits.empty()) return std::nullopt;
    Integer out;
    out.negative = negative;
    for (char c : digits) {
        const int d = platform::hex_digit_value(c);
        // A digit valid in hex but not in base rejects the whole text, e.g. '9' in base 8;
        // scanning goes on after overflow so a later bad digit still rejects it.
        if (d < 0 || d >= base) return std::nullopt;
        if (out.out_of_range) continue;
        const auto b = static_cast<std::uint64_t>(base);
        // Checks before multiplying so the uint64 never wraps: "18446744073709551616" (2^64) is
        // marked out of range at its last digit.
        if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / b) {
            out.out_of_range = true;
            continue;
        }
        out.magnitude = out.magnitude * b + static_cast<std::uint64_t>(d);
    }
    // A negative magnitude above 2^63 cannot be an int64 and is marked out of range too.
    if (negative && !out.out_of_range &&
        out.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.out_of_range = true;
    }
    return out;
}

std::optional<Integer> resolve_int(std::string_view s) {
    // Only lowercase "0x"/"0o" prefixes and no sign; "-0x1" reaches the digit loop, fails on 'x'
    // and stays text.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return digits_to_integer(s.substr(2), 16, false);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return digits_to_integer(s.substr(2), 8, false);
    bool negative = false;
    std::string_view d = s;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
        negative = d[0] == '-';
        d.remove_prefix(1);
    }
    if (d.empty()) return std::nullopt;
    for (char c : d) {
        if (!is_digit(c)) return std::nullopt;
    }
    // "010" is octal in YAML 1.1 and decimal in 1.2: refuse to guess, keep it as text.
    if (d.size() > 1 && d[0] == '0') return std::nullopt;
    return digits_to_integer(d, 10, negative);
}

// True for "1.", ".5", "1e3", "-2.5E-3"; false for ".", "1e", "12" and anything with trailing
// characters.
bool matches_float_syntax(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++frac_digits;
        }
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    bool has_exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        has_exponent = true;
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) return false;
    }
    // Digits alone are integer-shaped; the integer rules decide them ("010" stays text).
    const bool has_point = s.find('.') != std::string_view::npos;
    return i == s.size() && (has_point || has_exponent);
}

std::optional<double> resolve_float(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // Infinity words take a sign: "-.inf" gives negative infinity.
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // NaN words are matched on the whole text, so a signed one goes on to the syntax check, which
    // refuses it.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    if (!matches_float_syntax(s)) return std::nullopt;
    // from_chars wants no leading '+'; a leading '.' is fine for it only with digits after, which the syntax ensures.
    std::string text(body);
    // ".5" becomes "0.5" for from_chars.
    if (!text.empty() && text[0] == '.') text.insert(text.begin(), '0');
    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // Too large or too small for a double: a negative exponent is taken as underflow to 0.0
    // ("1e-400"), anything else as infinity ("1e400").
    if (ec == std::errc::result_out_of_range) {
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-';
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -d : d;
}

// ---------------------------------------------------------------------------
// Tree builder driven by yaml-cpp's event stream

struct BuildError {
    std::string message;
    Location where;
};

// yaml-cpp marks are 0-based; a null or negative mark gives a default Location, which to_string
// treats as unknown.
Location to_location(const YAML::Mark& m) {
    if (m.is_null() || m.line < 0) return {};
    return {m.line + 1, m.column + 1};
}

// Canonical identity of a scalar key, for duplicate detection.
std::string key_identity(const Value& k) {
    // Keys that mean the same value share an identity: "0x10" and "16" both give "i+16", "-0" and
    // "0" give "i+0", all NaNs collide, and the kind prefix keeps the text "1" apart from the
    // integer 1.
    switch (k.kind()) {
        case Value::Kind::Null: return "n";
        case Value::Kind::Bool: return *k.as_bool() ? "b1" : "b0";
        case Value::Kind::Int: {
            const Integer* i = k.as_integer();
            // Out-of-range integers have no exact magnitude and are compared by their written
            // text.
            if (i->out_of_range) return "r" + k.raw();
            return std::string(i->negative && i->magnitude != 0 ? "i-" : "i+") + std::to_string(i->magnitude);
        }
        case Value::Kind::Double: {
            const double d = *k.as_double();
            if (std::isnan(d)) return "dnan";
            char buf[64];
            // d == 0.0 also holds for -0.0, so both zeros print alike; to_chars gives the shortest
            // text that reads back, so "1.0" and "1.00" match.
            const auto r = std::to_chars(buf, buf + sizeof buf, d == 0.0 ? 0.0 : d);
            return "d" + std::string(buf, r.ptr);
        }
        case Value::Kind::String: return "s" + *k.as_string();
        default: return "?";
    }
}

// Text quoted in an error message, cut to its first 64 bytes.
std::string clipped(std::string s) {
    if (s.size() > 64) s = s.substr(0, 64) + "...";
    return s;
}

// A blank null key has empty raw text, so nulls are shown by name.
std::string key_display(const Value& k) { return k.is_null() ? std::string("null") : clipped(k.raw()); }

// Receives yaml-cpp events in document order: a collection start pushes a Frame, scalars and
// aliases are added to the top frame, and a collection end pops its frame and adds the finished
// node to the parent, or to root_ at the bottom.
class Builder final : public YAML::EventHandler {
public:
    Builder(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {
        // explicit_null_at adds bom_ to mark positions before indexing text_, so a leading BOM of
        // three bytes is stepped over.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") bom_ = 3;
    }

    // Empty when the text held no document; moves root_ out, so it is called once, after parsing.
    std::optional<Value> take_root() { return std::move(root_); }

    void OnDocumentStart(const YAML::Mark& mark) override {
        // parse's second HandleNextDocument call reaches this throw if the text has another
        // document.
        if (++documents_ > 1) throw BuildError{"more than one document in the text", to_location(mark)};
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // Asked before add runs, since add changes whether a key is pending.
        const bool blank = !explicit_null_at(mark.pos, in_key_position());
        add(Value::null(to_location(mark), blank), anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // anchors_ gets an entry only when the anchored node is complete, in add; an alias inside
        // its own anchored collection therefore finds none.
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end()) {
            throw BuildError{"alias refers to a node that contains it", to_location(mark)};
        }
        // Totals run over the whole document, each alias adding its anchor's full size; an anchor
        // whose content holds aliases already counts their copies, so nested aliases grow the
        // totals fast and hit the limit.
        expanded_ += it->second.size.nodes;
        expanded_bytes_ += it->second.size.text_bytes;
        if (expanded_ > limits_.max_alias_nodes) {
            throw BuildError{"alias expansion exceeds " + std::to_string(limits_.max_alias_nodes) +
                                 " nodes (refusing to expand the document)",
                             to_location(mark)};
        }
        if (expanded_bytes_ > limits_.max_alias_bytes) {
            throw BuildError{"alias expansion exceeds " + std::to_string(limits_.max_alias_bytes) +
                                 " bytes of text (refusing to expand the document)",
                             to_location(mark)};
        }
        // A deep copy, moved to the alias's position so later errors point there; anchor 0 since
        // an alias defines no anchor.
        Value copy = it->second.value;
        copy.set_location(to_location(mark));
        add(std::move(copy), 0);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        add(resolve_scalar(tag, value, to_location(mark)), anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        push(Value::sequence({}, to_location(mark)), tag, anchor, false);
    }
    void OnSequenceEnd() override { pop(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        push(Value::mapping({}, to_location(mark)), tag, anchor, true);
    }
    void OnMapEnd() override { pop(); }

private:
    // One open collection: the node being filled, its anchor to register on close, and for
    // mappings the key waiting for its value plus every key seen, by identity, with its first
    // position.
    struct Frame {
        Value node;
        YAML::anchor_t anchor = 0;
        bool is_map = false;
        std::optional<Value> pending_key;
        std::unordered_map<std::string, Location> seen_keys;
    };
    struct Anchored {
        Value value;
        SubtreeSize size;
    };

    bool in_key_position() const {
        // True when the top frame is a mapping and its next node is a key.
        return !stack_.empty() && stack_.back().is_map && !stack_.back().pending_key.has_value();
    }

    // yaml-cpp reports "key: ~" and "key:" alike; tell them apart by what the source holds at the mark.
    // An empty node's mark points at the following token, which can be a null word only when that word is
    // a mapping key (followed by ':'), and a mapping key is never in value position.
    bool explicit_null_at(int pos, bool key_position) const {
        // An unknown position counts as blank.
        if (pos < 0) return false;
        std::size_t p = static_cast<std::size_t>(pos) + bom_;
        p = skip_properties(p);
        static constexpr std::string_view kWords[] = {"null", "Null", "NULL", "~"};
        for (std::string_view w : kWords) {
            if (text_.substr(p, w.size()) != w) continue;
            const std::size_t after = p + w.size();
            std::size_t q = after;
            while (q < text_.size() && (text_[q] == ' ' || text_[q] == '\t')) ++q;
            const bool ended_by_space = q > after;
            // A null word at the very end of the text is explicit.
            if (q >= text_.size()) return true;
            const char c = text_[q];
            // "a:\nnull: 1" reports a's empty value at the next key "null", so in value position a
            // word before a ':' indicator means blank; in key position the word is the key itself.
            // "null:x" has no indicator and is not a null word here.
            if (c == ':') {
                const bool indicator = q + 1 >= text_.size() || is_space_or_flow(text_[q + 1]);
                if (!indicator) return false;
                return key_position;
            }
            if (c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}') return true;
            // A '#' starts a comment only after whitespace; "null#x" is one plain scalar.
            if (c == '#' && ended_by_space) return true;
            return false;
        }
        return false;
    }

    static bool is_space_or_flow(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}';
    }

    // Skips anchors/tags (and whitespace and comments) that precede a node.
    std::size_t skip_properties(std::size_t p) const {
        // Example: at "&a !!null ~" it stops on '~', so a property-prefixed null is still seen as
        // explicit.
        while (p < text_.size()) {
            const char c = text_[p];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++p;
            } else if (c == '&' || c == '!') {
                while (p < text_.size() && !is_space_or_flow(text_[p])) ++p;
            } else if (c == '#') {
                while (p < text_.size() && text_[p] != '\n') ++p;
            } else {
                break;
            }
        }
        return p;
    }

    Value resolve_scalar(const std::string& tag, const std::string& text, Location where) {
        Value v;
        // '?' marks a plain scalar, resolved by its content; '!' and !!str keep the text as
        // written.
        if (tag == "?") {
            v = resolve_plain(text, where);
        } else if (tag == "!" || tag == kTagStr) {
            v = Value::string(text, where);
        } else if (tag == kTagNull) {
            if (!is_null_word(text)) throw BuildError{"!!null value is not null", where};
            v = Value::null(where, false);
        } else if (tag == kTagBool) {
            const auto b = resolve_bool(text);
            if (!b) throw BuildError{"!!bool value is not true or false", where};
            v = Value::boolean(*b, text, where);
        } else if (tag == kTagInt) {
            const auto i = resolve_int(text);
            if (!i) throw BuildError{"!!int value is not an integer", where};
            v = Value::integer(*i, text, where);
        } else if (tag == kTagFloat) {
            // !!float also takes integer text: "!!float 3" gives 3.0 and "!!float 0x10" 16.0,
            // while an out-of-range integer is refused.
            std::optional<double> d = resolve_float(text);
            if (const auto i = resolve_int(text); !d && i && !i->out_of_range) {
                d = Value::integer(*i, text, where).as_double();
            }
            if (!d) throw BuildError{"!!float value is not a number", where};
            v = Value::real(*d, text, where);
        } else if (tag == kTagSeq || tag == kTagMap) {
            throw BuildError{"collection tag on a scalar", where};
        } else {
            // Unknown tags are looked through. yaml-cpp does not say whether such a scalar was quoted, so
            // it resolves as a plain one would.
            v = resolve_plain(text, where);
        }
        // Explicit tags, including '!' and unknown ones, are recorded on the value.
        if (tag != "?") v.set_tag(tag);
        return v;
    }

    static Value resolve_plain(const std::string& text, Location where) {
        // Order matters: "~" is an explicit null, "0x1F" an integer, "1e3" a float, and "010"
        // fails both number rules and stays text.
        if (is_null_word(text)) return Value::null(where, text.empty());
        if (const auto b = resolve_bool(text)) return Value::boolean(*b, text, where);
        if (const auto i = resolve_int(text)) return Value::integer(*i, text, where);
        if (const auto d = resolve_float(text)) return Value::real(*d, text, where);
        return Value::string(text, where);
    }

    void push(Value node, const std::string& tag, YAML::anchor_t anchor, bool is_map) {
        // With max_depth 2, the third nested collection throws, since two frames are already open.
        if (stack_.size() >= limits_.max_depth) {
            throw BuildError{"nesting deeper than " + std::to_string(limits_.max_depth) + " levels", node.location()};
        }
        if (tag == kTagStr || tag == kTagNull || tag == kTagBool || tag == kTagInt || tag == kTagFloat ||
            (is_map && tag == kTagSeq) || (!is_map && tag == kTagMap)) {
            throw BuildError{"scalar tag on a collection", node.location()};
        }
        if (tag != "?" && tag != "!") node.set_tag(tag);
        Frame f;
        f.node = std::move(node);
        f.anchor = anchor;
        f.is_map = is_map;
        stack_.push_back(std::move(f));
    }

    void pop() {
        // The frame is moved out before pop_back so its node survives; adding it to the parent
        // also registers its anchor, now that it is complete.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        add(std::move(f.node), f.anchor);
    }

    void add(Value v, YAML::anchor_t anchor) {
        // The anchor is recorded before v is moved; a later node with the same anchor id replaces
        // the entry.
        if (anchor != 0) anchors_[anchor] = Anchored{v, subtree_size(v)};
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& f = stack_.back();
        if (!f.is_map) {
            Value::Sequence* seq = f.node.mutable_sequence();
            seq->push_back(std::move(v));
            return;
        }
        if (!f.pending_key) {
            if (!v.is_scalar()) throw BuildError{"mapping keys must be scalars", v.location()};
            const auto [it, inserted] = f.seen_keys.emplace(key_identity(v), v.location());
            if (!inserted) {
                const Location first = it->second;
                throw BuildError{"duplicate key '" + key_display(v) + "' (first defined at line " +
                                     std::to_string(first.line) + ", column " + std::to_string(first.column) + ")",
                                 v.location()};
            }
            f.pending_key = std::move(v);
            return;
        }
        // A value completes the entry; clearing pending_key makes the next node a key again.
        Value::Mapping* map = f.node.mutable_mapping();
        map->push_back(MapEntry{std::move(*f.pending_key), std::move(v)});
        f.pending_key.reset();
    }

    // A view into parse's text, which outlives the builder.
    std::string_view text_;
    Limits limits_;
    std::size_t bom_ = 0;
    int documents_ = 0;
    std::size_t expanded_ = 0;        // nodes created by aliases
    std::size_t expanded_bytes_ = 0;  // scalar text created by aliases
    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    std::optional<Value> root_;
};

Location location_of_offset(std::string_view text, std::size_t offset) {
    Location l{1, 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++l.line;
            l.column = 1;
        } else {
            ++l.column;
        }
    }
    return l;
}

std::optional<Error> check_encoding(std::string_view text) {
    // NUL is valid UTF-8, so it is checked on its own, first.
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) return Error{"NUL byte in YAML text", location_of_offset(text, nul)};
    const std::size_t bad = platform::first_invalid_utf8(text);
    if (bad == std::string_view::npos) return std::nullopt;
    return Error{"YAML text is not valid UTF-8", location_of_offset(text, bad)};
}

}  // namespace

ParseResult parse(std::string_view text, const Limits& limits) {
    ParseResult out;
    if (auto e = check_encoding(text)) {
        out.error = std::move(e);
        return out;
    }
    try {
        // The stream holds a copy for yaml-cpp; the builder gets the original view for its null
        // lookups.
        std::istringstream in{std::string(text)};
        YAML::Parser parser(in);
        Builder builder(text, limits);
        // Empty text yields no document, leaving document empty with no error.
        if (parser.HandleNextDocument(builder)) {
            parser.HandleNextDocument(builder);  // a second document throws from the builder
        }
        out.document = builder.take_root();
    } catch (const BuildError& e) {
        out.error = Error{e.message, e.where};
    } catch (const YAML::Exception& e) {
        out.error = Error{e.msg, to_location(e.mark)};
    } catch (const std::exception& e) {
        out.error = Error{std::string("YAML reader failed: ") + e.what(), {}};
    }
    if (out.error) out.document.reset();
    return out;
}

// ---------------------------------------------------------------------------
// Read helpers

ReadError::ReadError(Error e) : std::runtime_error(e.to_string()), error_(std::move(e)) {}

// The read helpers end with a call to fail after a failed check and rely on it always throwing.
void fail(const Value& v, std::string message) { throw ReadError(Error{std::move(message), v.location()}); }

namespace {

// A value quoted in an error message: shortened, and never a URL with credentials.
std::string shown(const Value& v) {
    if (v.is_null()) return "null";
    std::string s = v.raw();
    // Redaction runs before clipping, on anything with "://" or '@'.
    if (s.find("://") != std::string::npos || s.find('@') != std::string::npos) s = redact_url(s);
    return "'" + clipped(std::move(s)) + "'";
}

std::string found(const Value& v) {
    // Collections are named by kind only ("a mapping"); scalars add their text, e.g. "an integer
    // '42'".
    if (!v.is_scalar()) return std::string(Value::kind_name(v.kind()));
    return std::string(Value::kind_name(v.kind())) + " " + shown(v);
}

}  // namespace

bool read_bool(const Value& v, std::string_view what) {
    if (const auto b = v.as_bool()) return *b;
    fail(v, std::string(what) + ": expected a boolean (true or false), found " + found(v));
}

std::uint64_t read_unsigned(const Value& v, std::string_view what, std::uint64_t max) {
    const Integer* i = v.as_integer();
    if (i == nullptr) {
        fail(v, std::string(what) + ": expected a non-negative integer, found " + found(v));
    }
    const auto u = i->as_uint64();
    // Example: 70000 with max 65535 fails with "integer '70000' out of range 0..65535".
    if (!u || *u > max) {
        fail(v, std::string(what) + ": integer " + shown(v) + " out of range 0.." + std::to_string(max));
    }
    return *u;
}

std::int64_t read_signed(const Value& v, std::string_view what, std::int64_t min, std::int64_t max) {
    const Integer* i = v.as_integer();
    if (i == nullptr) fail(v, std::string(what) + ": expected an integer, found " + found(v));
    const auto s = i->as_int64();
    if (!s || *s < min || *s > max) {
        fail(v, std::string(what) + ": integer " + shown(v) + " out of range " + std::to_string(min) + ".." +
                    std::to_string(max));
    }
    return *s;
}

double read_number(const Value& v, std::string_view what) {
    // Integers are accepted too, converted by as_double.
    if (const auto d = v.as_double()) return *d;
    fail(v, std::string(what) + ": expected a number, found " + found(v));
}

std::string read_text(const Value& v, std::string_view what) {
    if (v.is_null() || !v.is_scalar()) fail(v, std::string(what) + ": expected text, found " + found(v));
    // The text as written, for any non-null scalar: "true" stays "true" and "0x10" stays "0x10".
    return v.raw();
}

std::optional<std::string> read_optional_text(const Value& v, std::string_view what) {
    // A blank or explicit null reads as absent.
    if (v.is_null()) return std::nullopt;
    return read_text(v, what);
}

std::size_t read_choice(const Value& v, std::string_view what, std::initializer_list<std::string_view> words) {
    std::string expected;
    std::size_t index = 0;
    for (std::string_view w : words) {
        // Exact, case-sensitive match on the written text; returns the position in words. The
        // expected list for {a, b, c} reads "'a', 'b' or 'c'".
        if (v.is_scalar() && !v.is_null() && v.raw() == w) return index;
        expected += (index == 0 ? "" : (index + 1 == words.size() ? " or " : ", "));
        expected += "'" + std::string(w) + "'";
        ++index;
    }
    fail(v, std::string(what) + ": expected " + expected + ", found " + found(v));
}

const Value::Sequence& read_sequence(const Value& v, std::string_view what) {
    if (const auto* s = v.as_sequence()) return *s;
    fail(v, std::string(what) + ": expected a sequence, found " + found(v));
}

const Value::Mapping& read_mapping(const Value& v, std::string_view what) {
    if (const auto* m = v.as_mapping()) return *m;
    fail(v, std::string(what) + ": expected a mapping, found " + found(v));
}

// The key's written text: empty for a blank null key, "null" for an explicit one.
std::string key_text(const MapEntry& e) { return e.key.raw(); }

}  // namespace vl::core::yaml
