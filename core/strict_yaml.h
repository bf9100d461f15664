#pragma once

// Strict YAML reading on top of yaml-cpp.
//
// yaml-cpp resolves scalars by YAML 1.1 rules (yes/on are booleans, 0x10 and
// 010 are integers), keeps duplicate mapping keys silently and hands aliases
// out as shared nodes. This layer converts one document into an owned value
// tree with its own, stricter rules:
//
// Dialect
// - Input must be UTF-8 without NUL bytes (a leading byte-order mark is fine).
// - At most one document per text; an empty or comments-only text has none.
// - Only plain (unquoted, untagged) scalars are resolved, by the YAML 1.2 core
//   schema:
//     null   : null Null NULL ~ and the empty scalar
//     bool   : true True TRUE false False FALSE   (yes/no/on/off/y/n stay text)
//     int    : [-+]?[0-9]+ (decimal), 0o[0-7]+ (octal), 0x[0-9a-fA-F]+ (hex);
//              a decimal with a leading zero ("010", which YAML 1.1 reads as
//              octal) is NOT an integer and stays text
//     float  : [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
//              [-+]?(.inf|.Inf|.INF), .nan .NaN .NAN
//   Everything else, and every quoted scalar, is a string.
// - Explicit tags: !!str makes a string, !!null/!!bool/!!int/!!float demand
//   that type (an error otherwise), the non-specific "!" makes a string, and
//   any other tag is looked through (the value reads as if untagged; tag()
//   keeps it).
// - Every scalar keeps its literal text (raw()), so a reader that wants text
//   gets "0x10" or "yes" exactly as written, never a converted number.
// - A null written as nothing ("key:") is distinguishable from an explicit
//   null ("key: ~" / "key: null") through is_blank(), and from "" (a string).
// - Mapping keys must be scalars; a key given twice in one mapping (compared
//   by resolved value: "1" and "0x1" are the same integer key, "a" and 'a'
//   the same string) is an error naming the key and both places.
// - "<<" is an ordinary key (no merge).
// - Aliases are expanded into copies; the number of nodes and the bytes of
//   scalar text created by alias expansion are bounded (Limits::max_alias_nodes,
//   Limits::max_alias_bytes), so a "billion laughs" document, or one long
//   scalar aliased over and over, is refused instead of expanded. An alias to a
//   node that contains it is refused.
// - Nesting depth is bounded (Limits::max_depth).
// - Every node and every error carries a 1-based line and column (bytes).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::core::yaml {

/// 1-based position in the source text; line 0 means "unknown".
struct Location {
    int line = 0;
    int column = 0;
    bool known() const { return line > 0; }
    bool operator==(const Location&) const = default;
};

/// A located error of parsing or reading.
struct Error {
    std::string message;
    Location where;
    /// "message at line L, column C" (or just the message when unknown).
    std::string to_string() const;
};

/// An integer scalar: any value from INT64_MIN to UINT64_MAX is exact;
/// larger magnitudes are kept as "out of range" (raw text still available).
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool out_of_range = false;
    std::optional<std::int64_t> as_int64() const;
    std::optional<std::uint64_t> as_uint64() const;
    bool operator==(const Integer&) const = default;
};

struct MapEntry;

/// One node of a parsed document.
class Value {
public:
    enum class Kind { Null, Bool, Int, Double, String, Sequence, Mapping };
    using Sequence = std::vector<Value>;
    using Mapping = std::vector<MapEntry>;

    Value();
    ~Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;

    static Value null(Location where, bool blank);
    static Value boolean(bool b, std::string raw, Location where);
    static Value integer(Integer i, std::string raw, Location where);
    static Value real(double d, std::string raw, Location where);
    static Value string(std::string s, Location where);
    static Value sequence(Sequence items, Location where);
    static Value mapping(Mapping entries, Location where);

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_scalar() const { return kind() != Kind::Sequence && kind() != Kind::Mapping; }
    /// True for a null written as nothing at all (an empty plain scalar).
    bool is_blank() const { return is_null() && blank_; }
    Location location() const { return where_; }
    /// The explicit tag as yaml-cpp reports it ("tag:yaml.org,2002:str", "!foo"); empty when untagged.
    const std::string& tag() const { return tag_; }
    void set_tag(std::string tag) { tag_ = std::move(tag); }
    void set_location(Location where) { where_ = where; }

    /// The scalar exactly as written (unescaped for quoted scalars). A null reads "null" ("" when
    /// written as nothing); collections read "".
    const std::string& raw() const { return raw_; }

    // Typed access; each returns nullptr / nullopt when the kind differs.
    std::optional<bool> as_bool() const;
    const Integer* as_integer() const;
    std::optional<double> as_double() const;  // Double, or an in-range Int
    const std::string* as_string() const;
    const Sequence* as_sequence() const;
    const Mapping* as_mapping() const;
    Sequence* mutable_sequence();
    Mapping* mutable_mapping();

    /// For a mapping: the value under the string key `key`, else nullptr.
    const Value* find(std::string_view key) const;
    /// Number of nodes in this subtree (this node included).
    std::size_t node_count() const;

    static std::string_view kind_name(Kind k);

private:
    using Storage = std::variant<std::monostate, bool, Integer, double, std::string, Sequence, Mapping>;
    Storage data_;
    std::string raw_;
    std::string tag_;
    Location where_;
    bool blank_ = false;
};

/// One key/value pair of a mapping, in document order.
struct MapEntry {
    Value key;
    Value value;
};

/// Bounds applied while building the tree.
struct Limits {
    std::size_t max_alias_nodes = 100'000;  // nodes created by alias expansion, whole document
    std::size_t max_alias_bytes = 16 << 20;  // scalar text created by alias expansion, whole document
    std::size_t max_depth = 128;            // nested collections
};

/// The outcome of parse(): an error, or a document (absent for a text with no document).
struct ParseResult {
    std::optional<Value> document;
    std::optional<Error> error;
    bool ok() const { return !error.has_value(); }
};

/// Parses at most one document under the dialect above. Never throws for any input bytes.
ParseResult parse(std::string_view text, const Limits& limits = {});

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

// ---------------------------------------------------------------------------
// Read helpers: typed access for readers of records. Each throws ReadError
// with the node's location and a message that starts with `what` (a field
// path such as "storage.retention.hot_days"). Values quoted in messages are
// shortened and URLs in them are redacted. Callers convert ReadError into
// their own error type at their boundary.

class ReadError : public std::runtime_error {
public:
    explicit ReadError(Error e);
    const Error& error() const { return error_; }

private:
    Error error_;
};

/// A boolean (core-schema true/false only: yes/on/"true" are refused).
bool read_bool(const Value& v, std::string_view what);
/// An integer in [0, max] (core-schema ints only; floats, text and quoted digits are refused).
std::uint64_t read_unsigned(const Value& v, std::string_view what, std::uint64_t max);
/// An integer in [min, max].
std::int64_t read_signed(const Value& v, std::string_view what, std::int64_t min, std::int64_t max);
/// A float or an integer.
double read_number(const Value& v, std::string_view what);
/// Any non-null scalar, as its literal text ("0x10", "yes", "1.50" stay as written).
std::string read_text(const Value& v, std::string_view what);
/// Like read_text, but a null (explicit or blank) reads as absent.
std::optional<std::string> read_optional_text(const Value& v, std::string_view what);
/// A scalar whose literal text is exactly one of `words` (case-sensitive); returns its index.
std::size_t read_choice(const Value& v, std::string_view what, std::initializer_list<std::string_view> words);
const Value::Sequence& read_sequence(const Value& v, std::string_view what);
const Value::Mapping& read_mapping(const Value& v, std::string_view what);
/// The key of a mapping entry as text (any scalar key, by its literal text).
std::string key_text(const MapEntry& e);
/// Throws ReadError(message, location of v).
[[noreturn]] void fail(const Value& v, std::string message);

}  // namespace vl::core::yaml
