#pragma once
// Strict decoding of request messages. libprotobuf is lenient about a few malformed inputs (a known field sent
// with the wrong wire type is silently dropped) and reports no text on failure, so every request body is first
// walked against its message descriptor here; only a body that passes is handed to the generated parser.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vl::proto {

/// Embedded messages, map entries and skipped groups may nest this many levels below the top-level message.
inline constexpr int kMaxNestingDepth = 100;

/// Why a body does not decode: the cause and the (message name, field name) pairs of the fields being read,
/// innermost first.
struct DecodeError {
    std::string cause;
    std::vector<std::pair<std::string, std::string>> trail;

    /// "failed to decode Protobuf message: Inner.field: Outer.field: cause".
    std::string to_string() const;
};

/// What decoding a body builds besides the bytes of its texts, estimated from its shape by the walk that checks it,
/// so before anything is built. Each embedded message becomes an object of its type's size, each text a string
/// object, each entry of a list a slot of its own, each unknown field a record that libprotobuf keeps: a body of
/// empty entries (two bytes each on the wire) takes twenty to sixty times its size once decoded, where a body of
/// long texts takes little more than its size. The figures are upper bounds measured with this libprotobuf.
struct WireShape {
    /// Bytes of objects decoding makes: what the body takes once decoded, beyond its own size.
    std::size_t object_bytes = 0;
    /// Fields the type does not know, at any depth: libprotobuf keeps them with the decoded message.
    std::size_t unknown_fields = 0;
};
/// The estimate for one occurrence of each: a text (a string object, its slot or pointer, the allocation's
/// rounding), an unknown field (libprotobuf keeps each in a record of its own, a string for a length-delimited one),
/// an entry of a list of numbers, and what an embedded message costs besides its object.
inline constexpr std::size_t kDecodedTextBytes = 48;
inline constexpr std::size_t kDecodedUnknownFieldBytes = 80;
inline constexpr std::size_t kDecodedNumberBytes = 8;
inline constexpr std::size_t kDecodedMessageBytes = 32;
inline constexpr std::size_t kDecodedMapEntryBytes = 64;

/// Checks that `bytes` is a well-formed encoding of `type`: keys, wire types of known fields, lengths, UTF-8 of
/// string fields and the nesting depth. Unknown fields are skipped by their wire type. With `shape`, the estimate of
/// what decoding builds is added there.
std::optional<DecodeError> check_wire_format(const google::protobuf::Descriptor& type,
                                             std::span<const std::uint8_t> bytes, WireShape* shape = nullptr);

/// check_wire_format, then parses `bytes` into `out` (which is cleared first).
std::optional<DecodeError> decode_message(std::span<const std::uint8_t> bytes, google::protobuf::Message& out);

/// Parses `bytes`, which check_wire_format passed for the type of `out`, into `out` (cleared first).
std::optional<DecodeError> parse_checked(std::span<const std::uint8_t> bytes, google::protobuf::Message& out);

/// How many entries of field `number` the top level of `bytes` (an encoded message) holds, counted without decoding
/// anything: each key is read and its value skipped (groups, which the decoder skips as unknown fields, whole). Only
/// whole entries count, and the count ends where the bytes stop being well formed (a bad key or length):
/// check_wire_format says why. Linear in the number of keys.
std::size_t count_field(std::span<const std::uint8_t> bytes, std::uint32_t number);

/// Calls `each` with the value of every top-level entry of field `number` of `bytes` (an encoded message) that is
/// length-delimited, in order, without decoding anything; like count_field, up to where the bytes stop being well
/// formed.
void for_each_field(std::span<const std::uint8_t> bytes, std::uint32_t number,
                    const std::function<void(std::span<const std::uint8_t>)>& each);

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> text);

}  // namespace vl::proto
