#include "proto/wire_check.h"
#include "platform/utf8.h"

#include <google/protobuf/io/coded_stream.h>

#include <limits>
#include <unordered_map>

namespace vl::proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

const char* wire_type_name(WireType t) {
    switch (t) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

WireType expected_wire_type(const FieldDescriptor& f) {
    switch (f.type()) {
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE: return WireType::LengthDelimited;
        case FieldDescriptor::TYPE_GROUP: return WireType::StartGroup;
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_DOUBLE: return WireType::SixtyFourBit;
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_FLOAT: return WireType::ThirtyTwoBit;
        default: return WireType::Varint;
    }
}

/// The name a failure inside `f` is reported under: the oneof's name for a oneof member, else the field's.
const std::string& trail_name(const FieldDescriptor& f) {
    if (const auto* oneof = f.real_containing_oneof()) return oneof->name();
    return f.name();
}

struct Failure {
    DecodeError error;
};

/// The size of a decoded object of `type` with nothing in it (its fields' own objects come on top).
std::size_t object_size(const Descriptor& type) {
    thread_local std::unordered_map<const Descriptor*, std::size_t> known;
    auto it = known.find(&type);
    if (it != known.end()) return it->second;
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
    const std::size_t size = prototype != nullptr ? prototype->SpaceUsedLong() : 256;
    known.emplace(&type, size);
    return size;
}

/// Walks one buffer. Like the decoder it mirrors, an embedded message reads from the whole remaining input and
/// must stop exactly at the end of its window; reading past it is "delimited length exceeded".
class Walker {
public:
    explicit Walker(std::span<const std::uint8_t> bytes, WireShape* shape = nullptr)
        : pos_(bytes.data()), end_(bytes.data() + bytes.size()), shape_(shape) {}

    std::optional<DecodeError> run(const Descriptor& type) {
        try {
            while (remaining() > 0) field(type, kMaxNestingDepth);
        } catch (Failure& f) {
            return std::move(f.error);
        }
        return std::nullopt;
    }

    /// The top-level entries of field `number`, each key read and its value skipped, up to where the bytes stop
    /// being well formed.
    std::size_t count(std::uint32_t number) {
        std::size_t n = 0;
        try {
            while (remaining() > 0) {
                const auto [tag, wt] = key();
                skip(tag, wt, kMaxNestingDepth);
                if (tag == number) ++n;
            }
        } catch (Failure&) {
        }
        return n;
    }

    /// The values of the top-level length-delimited entries of field `number`, up to where the bytes stop being
    /// well formed.
    void each(std::uint32_t number, const std::function<void(std::span<const std::uint8_t>)>& f) {
        try {
            while (remaining() > 0) {
                const auto [tag, wt] = key();
                if (tag == number && wt == WireType::LengthDelimited) {
                    const std::size_t n = length();
                    const std::uint8_t* at = pos_;
                    advance(n);
                    f(std::span<const std::uint8_t>(at, n));
                } else {
                    skip(tag, wt, kMaxNestingDepth);
                }
            }
        } catch (Failure&) {
        }
    }

private:
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    [[noreturn]] static void fail(std::string cause) { throw Failure{DecodeError{std::move(cause), {}}}; }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        const std::size_t n = remaining() < 10 ? remaining() : 10;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = pos_[i];
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) {
                if (i == 9 && b > 1) fail("invalid varint");
                pos_ += i + 1;
                return value;
            }
        }
        fail("invalid varint");
    }

    std::pair<std::uint32_t, WireType> key() {
        const std::uint64_t k = varint();
        if (k > std::numeric_limits<std::uint32_t>::max()) fail("invalid key value: " + std::to_string(k));
        const std::uint64_t wt = k & 0x07;
        if (wt > 5) fail("invalid wire type value: " + std::to_string(wt));
        const auto tag = static_cast<std::uint32_t>(k >> 3);
        if (tag == 0) fail("invalid tag value: 0");
        return {tag, static_cast<WireType>(wt)};
    }

    /// Reads a length prefix and checks it against the remaining input; returns the length.
    std::size_t length() {
        const std::uint64_t len = varint();
        if (len > std::numeric_limits<std::size_t>::max()) fail("length delimiter exceeds maximum usize value");
        if (len > remaining()) fail("buffer underflow");
        return static_cast<std::size_t>(len);
    }

    void advance(std::size_t n) {
        if (n > remaining()) fail("buffer underflow");
        pos_ += n;
    }

    static void check_wire_type(WireType expected, WireType actual) {
        if (expected != actual) {
            fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                 wire_type_name(expected) + ")");
        }
    }

    /// One key and its value inside a message of type `type` whose own fields may nest `depth` more levels.
    void field(const Descriptor& type, int depth) {
        const auto [tag, wt] = key();
        const FieldDescriptor* f = type.FindFieldByNumber(static_cast<int>(tag));
        if (f == nullptr) {
            unknown();
            skip(tag, wt, depth);
            return;
        }
        try {
            known_field(*f, wt, depth);
        } catch (Failure& failure) {
            failure.error.trail.emplace_back(type.name(), trail_name(*f));
            throw;
        }
    }

    void known_field(const FieldDescriptor& f, WireType wt, int depth) {
        check_wire_type(expected_wire_type(f), wt);
        if (shape_ != nullptr) {
            // Every occurrence counts, though a field that is not a list keeps only its last one (or merges them
            // into one object): an honest body sends such a field once.
            switch (f.type()) {
                case FieldDescriptor::TYPE_MESSAGE:
                case FieldDescriptor::TYPE_GROUP:
                    add(object_size(*f.message_type()) + kDecodedMessageBytes +
                        (f.is_map() ? kDecodedMapEntryBytes : 0));
                    break;
                case FieldDescriptor::TYPE_STRING:
                case FieldDescriptor::TYPE_BYTES: add(kDecodedTextBytes); break;
                default:
                    if (f.is_repeated()) add(kDecodedNumberBytes);
                    break;
            }
        }
        switch (f.type()) {
            case FieldDescriptor::TYPE_MESSAGE: embedded(*f.message_type(), depth, f.is_map()); return;
            case FieldDescriptor::TYPE_STRING: string_value(); return;
            // Bytes, groups and scalars need no check beyond their (already checked) wire type.
            default: skip(static_cast<std::uint32_t>(f.number()), wt, depth); return;
        }
    }

    void string_value() {
        const std::size_t len = length();
        if (!is_valid_utf8({pos_, len})) fail("invalid string value: data is not UTF-8 encoded");
        pos_ += len;
    }

    /// An embedded message or map entry: one nesting level, decoded inside its length window.
    void embedded(const Descriptor& type, int depth, bool map_entry) {
        if (depth <= 0) fail("recursion limit reached");
        const std::size_t len = length();
        const std::size_t limit = remaining() - len;
        while (remaining() > limit) {
            if (map_entry) {
                map_entry_field(type, depth - 1);
            } else {
                field(type, depth - 1);
            }
        }
        if (remaining() != limit) fail("delimited length exceeded");
    }

    /// A field of a map entry: failures inside it are reported under the map field alone.
    void map_entry_field(const Descriptor& entry, int depth) {
        const auto [tag, wt] = key();
        const FieldDescriptor* f = entry.FindFieldByNumber(static_cast<int>(tag));
        if (f == nullptr) {
            unknown();
            skip(tag, wt, depth);
            return;
        }
        known_field(*f, wt, depth);
    }

    void skip(std::uint32_t tag, WireType wt, int depth) {
        switch (wt) {
            case WireType::Varint: varint(); return;
            case WireType::SixtyFourBit: advance(8); return;
            case WireType::ThirtyTwoBit: advance(4); return;
            case WireType::LengthDelimited: advance(length()); return;
            case WireType::EndGroup: fail("unexpected end group tag");
            case WireType::StartGroup: {
                if (depth <= 0) fail("recursion limit reached");
                for (;;) {
                    const auto [inner_tag, inner_wt] = key();
                    if (inner_wt == WireType::EndGroup) {
                        if (inner_tag != tag) fail("unexpected end group tag");
                        return;
                    }
                    // A skipped group is kept as unknown fields too, one record for each field inside it.
                    unknown();
                    skip(inner_tag, inner_wt, depth - 1);
                }
            }
        }
    }

    void add(std::size_t bytes) {
        if (shape_ != nullptr) shape_->object_bytes += bytes;
    }
    void unknown() {
        if (shape_ == nullptr) return;
        shape_->object_bytes += kDecodedUnknownFieldBytes;
        ++shape_->unknown_fields;
    }

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    WireShape* shape_;
};

}  // namespace

std::string DecodeError::to_string() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : trail) {
        out += message;
        out += '.';
        out += field;
        out += ": ";
    }
    out += cause;
    return out;
}

std::optional<DecodeError> check_wire_format(const google::protobuf::Descriptor& type,
                                             std::span<const std::uint8_t> bytes, WireShape* shape) {
    return Walker(bytes, shape).run(type);
}

std::optional<DecodeError> decode_message(std::span<const std::uint8_t> bytes, google::protobuf::Message& out) {
    if (auto error = check_wire_format(*out.GetDescriptor(), bytes)) return error;
    return parse_checked(bytes, out);
}

std::optional<DecodeError> parse_checked(std::span<const std::uint8_t> bytes, google::protobuf::Message& out) {
    out.Clear();
    google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    // The walk above already bounded the nesting; let the parser go at least as deep.
    input.SetRecursionLimit(4 * kMaxNestingDepth);
    if (!out.MergePartialFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
        return DecodeError{"the message does not parse", {}};
    }
    return std::nullopt;
}

bool is_valid_utf8(std::span<const std::uint8_t> text) {
    return platform::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::size_t count_field(std::span<const std::uint8_t> bytes, std::uint32_t number) {
    return Walker(bytes).count(number);
}

void for_each_field(std::span<const std::uint8_t> bytes, std::uint32_t number,
                    const std::function<void(std::span<const std::uint8_t>)>& each) {
    Walker(bytes).each(number, each);
}

}  // namespace vl::proto
