// JSON line form of AuditEntry: a compact writer and a strict reader.

#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/audit.h"
#include "core/json_text.h"
#include "platform/utf8.h"

namespace vl::core {
namespace {

using Json = nlohmann::ordered_json;
using security::CredentialFinding;
using security::CredentialKind;

// ---------------------------------------------------------------------------------------------
// Writer

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    // Each pass copies one plain run, then handles one byte or one UTF-8 sequence that needs care.
    while (i < text.size()) {
        // Copy the run of bytes that need no escaping in one go.
        std::size_t plain = i;
        while (plain < text.size()) {
            const auto b = static_cast<unsigned char>(text[plain]);
            // Printable ASCII other than quote and backslash passes unchanged; any other byte
            // stops the run.
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
            ++plain;
        }
        out.append(text.data() + i, plain - i);
        i = plain;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Non-ASCII bytes are copied only as whole valid sequences. A lone 0xFF becomes the
            // three-byte U+FFFD and the scan resumes at the next byte, so the output is valid
            // UTF-8.
            const std::size_t len = platform::utf8_sequence_length(text, i);
            if (len == 0) {
                out.append("\xEF\xBF\xBD");  // U+FFFD for each byte that starts no valid sequence
                ++i;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// The bytes append_string() writes for `text`.
std::size_t string_size(std::string_view text) {
    // The count starts at 2 for the quotes and mirrors append_string case by case, so the two must
    // change together. Example: "a" plus a newline counts 2 + 1 + 2 = 5, and an invalid byte
    // counts 3.
    std::size_t size = 2;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t len = platform::utf8_sequence_length(text, i);
            size += len == 0 ? 3 : len;
            i += len == 0 ? 1 : len;
            continue;
        }
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            size += 2;
        } else {
            size += c < 0x20 ? 6 : 1;
        }
        ++i;
    }
    return size;
}

// At least the bytes append_json() writes for `e`: its texts as written, and a bound on everything else (keys, numbers,
// ids and hashes as arrays of up to four characters a byte, findings' framing).
std::size_t line_size_bound(const AuditEntry& e) {
    // Of the 2048 bytes, the required ids and hashes take at most 4 × (16 + 16 + 32 + 32) = 384
    // and the two optional ids 128 more. The rest is left for keys and numbers of up to 20 digits.
    std::size_t size = 2048 + string_size(e.payload);
    for (const auto* text : {&e.team_id, &e.org_id, &e.delegation_reason, &e.spawned_by_tool}) {
        // Each present text adds its escaped size plus 32 for its key and framing.
        if (*text) size += 32 + string_size(**text);
    }
    // Each finding adds its matched text plus 96 for the kind, the offset and the member names.
    for (const auto& f : e.credential_findings) size += 96 + string_size(f.matched);
    if (e.redacted_payload) size += 32 + string_size(*e.redacted_payload);
    return size;
}

// Entries whose texts reach this size are sized before they are written (below).
constexpr std::size_t kSizedEntryBytes = 64 * 1024;

// 24 characters exceed the 20 digits of UINT64_MAX, so to_chars always succeeds and res.ptr ends
// the digits.
void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Decimal text of every byte value, so identifiers and hashes (the bulk of a line) are written
// without a conversion per element.
struct ByteTexts {
    // Byte 3 holds the digit count, which is never more than 3.
    std::array<std::array<char, 4>, 256> text{};  // up to 3 digits, then the length
    // The table is built at compile time: 7 gives "7" with length 1, 42 gives "42" with length 2,
    // and 255 gives "255" with length 3.
    constexpr ByteTexts() {
        for (int v = 0; v < 256; ++v) {
            auto& t = text[static_cast<std::size_t>(v)];
            int len = 0;
            if (v >= 100) t[static_cast<std::size_t>(len++)] = static_cast<char>('0' + v / 100);
            if (v >= 10) t[static_cast<std::size_t>(len++)] = static_cast<char>('0' + v / 10 % 10);
            t[static_cast<std::size_t>(len++)] = static_cast<char>('0' + v % 10);
            t[3] = static_cast<char>(len);
        }
    }
};
constexpr ByteTexts kByteTexts;

// {1, 200} is written as [1,200], and an empty span gives [].
void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        const auto& t = kByteTexts.text[bytes[i]];
        out.append(t.data(), static_cast<std::size_t>(t[3]));
    }
    out.push_back(']');
}

// The comma comes before the key, so this serves every member after the first. The key is written
// unescaped, and callers pass only fixed member names.
void append_key(std::string& out, std::string_view key) {
    out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

// The member names written here are the ones read_finding looks up in its object form; the
// finding's end is not written.
void append_finding(std::string& out, const CredentialFinding& f) {
    out.append("{\"kind\":");
    append_string(out, security::to_string(f.kind));
    out.append(",\"offset\":");
    append_uint(out, f.offset);
    out.append(",\"matched\":");
    append_string(out, f.matched);
    out.push_back('}');
}

// ---------------------------------------------------------------------------------------------
// Reader

struct ReadError {
    // fail() throws this anywhere in the reader, and parse_audit_json turns it into an
    // AuditJsonError, so the read helpers need no error returns.
    std::string message;
};

// Carries the repeated member name out of the parser callback to parse_document.
struct DuplicateMember {
    std::string name;
};

// The positions of the entry's fields, in declaration order (the array form's order too).
enum Field : std::size_t {
    // Each value indexes kFieldNames, is the position in the array form, and is the case
    // read_field switches on.
    kSeq,
    kTimestampNs,
    kEventType,
    kZezuzId,
    kSessionId,
    kPayload,
    kPreviousHash,
    kEntryHash,
    kRootZezuzId,
    kParentZezuzId,
    kTeamId,
    kOrgId,
    kDelegationReason,
    kSpawnedByTool,
    kDepth,
    kCredentialFindings,
    kRedactedPayload,
    kFieldCount,
};
// The eight fields seq through entry_hash must be present; the rest may be absent.
constexpr std::size_t kRequiredFields = kEntryHash + 1;

constexpr std::array<std::string_view, kFieldCount> kFieldNames{
    "seq",
    "timestamp_ns",
    "event_type",
    "zezuz_id",
    "session_id",
    "payload",
    "previous_hash",
    "entry_hash",
    "root_zezuz_id",
    "parent_zezuz_id",
    "team_id",
    "org_id",
    "delegation_reason",
    "spawned_by_tool",
    "depth",
    "credential_findings",
    "redacted_payload",
};

[[noreturn]] void fail(std::string message) { throw ReadError{std::move(message)}; }

// The message names the member, the expected form and the library's type name, e.g. "expected a
// string, found number".
[[noreturn]] void fail_type(std::string_view field, std::string_view expected, const Json& v) {
    fail("invalid type for `" + std::string(field) + "`: expected " + std::string(expected) + ", found " +
         v.type_name());
}

// Integers stored as unsigned or as non-negative signed pass; negatives, floats such as 1.0,
// strings and null fail as the wrong type. The range check is separate: a depth of 4294967296 has
// the right type but exceeds UINT32_MAX.
std::uint64_t read_uint(std::string_view field, const Json& v, std::uint64_t max, std::string_view expected) {
    std::uint64_t value = 0;
    if (v.is_number_unsigned()) {
        value = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        value = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        fail_type(field, expected, v);
    }
    if (value > max)
        fail("invalid value for `" + std::string(field) + "`: " + std::to_string(value) + " does not fit, expected " +
             std::string(expected));
    return value;
}

template <std::size_t N>
std::array<std::uint8_t, N> read_byte_array(std::string_view field, const Json& v) {
    const std::string expected = "an array of " + std::to_string(N) + " integers from 0 to 255";
    if (!v.is_array()) fail_type(field, expected, v);
    // The length is checked before the elements, so a 15-element id fails on length alone; an
    // element above 255 fails with the member name but no index.
    if (v.size() != N) {
        fail("invalid length for `" + std::string(field) + "`: " + std::to_string(v.size()) + " elements, expected " +
             expected);
    }
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = static_cast<std::uint8_t>(read_uint(field, v[i], 255, expected));
    }
    return out;
}

std::string read_string(std::string_view field, const Json& v) {
    if (!v.is_string()) fail_type(field, "a string", v);
    return v.get<std::string>();
}

std::optional<std::string> read_opt_string(std::string_view field, const Json& v) {
    // null and an absent member give the same result, nullopt.
    if (v.is_null()) return std::nullopt;
    return read_string(field, v);
}

std::optional<ZezuzId> read_opt_id(std::string_view field, const Json& v) {
    if (v.is_null()) return std::nullopt;
    return ZezuzId{read_byte_array<16>(field, v)};
}

// A unit variant name: a string, or an object whose only member is the name with a null value.
std::string read_variant_name(std::string_view field, const Json& v) {
    // Both "PolicyViolation" and {"PolicyViolation": null} yield PolicyViolation. fail_type never
    // returns, so no return follows it.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
    fail_type(field, "a variant name", v);
}

// The names a and b become `a`, `b` for the error message.
std::string expected_names(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}

AuditEventType read_event_type(const Json& v) {
    const std::string name = read_variant_name("event_type", v);
    const auto type = parse_audit_event_type(name);
    if (!type) {
        // For an unknown name the message lists every name, rebuilt from to_string in enum order.
        std::array<std::string_view, kAuditEventTypeCount> names{};
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = to_string(static_cast<AuditEventType>(i));
        fail("unknown variant `" + name + "` for `event_type`, expected one of " + expected_names(names));
    }
    return *type;
}

CredentialFinding read_finding(const Json& v, std::size_t index) {
    const std::string where = "credential_findings[" + std::to_string(index) + "]";
    constexpr std::array<std::string_view, 3> kMembers{"kind", "offset", "matched"};
    std::array<const Json*, 3> slots{};
    // In the object form, members are found by name and extra members are ignored. parse_document
    // has already refused repeats, so each slot is set at most once.
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t m = 0; m < kMembers.size(); ++m) {
                if (it.key() == kMembers[m]) slots[m] = &it.value();
            }
        }
        for (std::size_t m = 0; m < kMembers.size(); ++m) {
            if (!slots[m]) fail("missing field `" + std::string(kMembers[m]) + "` in " + where);
        }
    } else if (v.is_array()) {
        // The array form takes exactly three values, in the order kind, offset, matched.
        if (v.size() != 3) {
            fail("invalid length for `" + where + "`: " + std::to_string(v.size()) + " elements, expected 3");
        }
        for (std::size_t m = 0; m < 3; ++m) slots[m] = &v[m];
    } else {
        fail_type(where, "a credential finding object or array", v);
    }
    CredentialFinding finding{};
    // kind is read first, so a finding with both a bad kind and a bad offset reports the kind.
    const std::string kind_name = read_variant_name(where + ".kind", *slots[0]);
    const auto kind = security::credential_kind_from_string(kind_name);
    if (!kind) {
        std::array<std::string_view, security::kCredentialKindCount> names{};
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = security::to_string(static_cast<CredentialKind>(i));
        fail("unknown variant `" + kind_name + "` for `" + where + ".kind`, expected one of " + expected_names(names));
    }
    finding.kind = *kind;
    finding.offset = read_uint(where + ".offset", *slots[1], UINT64_MAX, "a non-negative integer that fits 64 bits");
    finding.matched = read_string(where + ".matched", *slots[2]);
    // end is reset to 0, so an entry read back compares unequal to one whose findings had a
    // nonzero end.
    finding.end = 0;
    return finding;
}

std::vector<CredentialFinding> read_findings(const Json& v) {
    // null reads as an empty list, the same as an absent member.
    if (v.is_null()) return {};
    if (!v.is_array()) fail_type("credential_findings", "an array of credential findings", v);
    std::vector<CredentialFinding> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(read_finding(v[i], i));
    return out;
}

// Serves both the object and the array form. Each case replaces only its own field, so the entry
// starts from defaults and only the members present change it.
void read_field(AuditEntry& e, std::size_t field, const Json& v) {
    const std::string_view name = kFieldNames[field];
    constexpr std::string_view kU64 = "a non-negative integer that fits 64 bits";
    switch (field) {
        case kSeq: e.seq = read_uint(name, v, UINT64_MAX, kU64); break;
        case kTimestampNs: e.timestamp_ns = read_uint(name, v, UINT64_MAX, kU64); break;
        case kEventType: e.event_type = read_event_type(v); break;
        case kZezuzId: e.zezuz_id = ZezuzId{read_byte_array<16>(name, v)}; break;
        case kSessionId: e.session_id = read_byte_array<16>(name, v); break;
        case kPayload: e.payload = read_string(name, v); break;
        case kPreviousHash: e.previous_hash = read_byte_array<32>(name, v); break;
        case kEntryHash: e.entry_hash = read_byte_array<32>(name, v); break;
        case kRootZezuzId: e.root_zezuz_id = read_opt_id(name, v); break;
        case kParentZezuzId: e.parent_zezuz_id = read_opt_id(name, v); break;
        case kTeamId: e.team_id = read_opt_string(name, v); break;
        case kOrgId: e.org_id = read_opt_string(name, v); break;
        case kDelegationReason: e.delegation_reason = read_opt_string(name, v); break;
        case kSpawnedByTool: e.spawned_by_tool = read_opt_string(name, v); break;
        case kDepth:
            // null clears depth; other values above UINT32_MAX are refused, so the narrowing cast
            // keeps the value.
            if (v.is_null()) {
                e.depth.reset();
            } else {
                e.depth = static_cast<std::uint32_t>(
                    read_uint(name, v, UINT32_MAX, "a non-negative integer that fits 32 bits"));
            }
            break;
        case kCredentialFindings: e.credential_findings = read_findings(v); break;
        case kRedactedPayload: e.redacted_payload = read_opt_string(name, v); break;
        default: break;
    }
}

AuditEntry read_object(const Json& doc) {
    AuditEntry entry;
    std::array<bool, kFieldCount> seen{};
    // Keys are matched against all 17 names, and a failing member aborts the whole read through
    // ReadError.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        for (std::size_t f = 0; f < kFieldCount; ++f) {
            if (it.key() == kFieldNames[f]) {
                read_field(entry, f, it.value());
                seen[f] = true;
                break;
            }
        }
        // Unknown members are skipped with their values.
    }
    // Only the first eight fields are checked; absent optional fields keep AuditEntry's defaults.
    for (std::size_t f = 0; f < kRequiredFields; ++f) {
        if (!seen[f]) fail("missing field `" + std::string(kFieldNames[f]) + "`");
    }
    return entry;
}

AuditEntry read_array(const Json& doc) {
    // 8 to 17 values are accepted, so the array may stop after any field from entry_hash on. Later
    // fields keep their defaults, and an optional slot may also hold null.
    if (doc.size() < kRequiredFields || doc.size() > kFieldCount) {
        fail("invalid length " + std::to_string(doc.size()) + ", expected an array of " +
             std::to_string(kRequiredFields) + " to " + std::to_string(kFieldCount) + " values");
    }
    AuditEntry entry;
    for (std::size_t f = 0; f < doc.size(); ++f) read_field(entry, f, doc[f]);
    return entry;
}

// Parses the text into a DOM, refusing a member name repeated within one object (the DOM alone
// would silently keep the last one).
Json parse_document(std::string_view text) {
    // One set of seen keys is kept per open object, innermost last, so the same name inside a
    // nested object is not a repeat.
    std::vector<std::set<std::string>> open_objects;
    // The callback tracks objects and keys only; returning true keeps every value in the DOM.
    const Json::parser_callback_t refuse_duplicates = [&open_objects](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
                    throw DuplicateMember{parsed.get<std::string>()};
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        // DuplicateMember is thrown from the callback, passes out through the parser and is caught
        // below.
        return Json::parse(text.begin(), text.end(), refuse_duplicates);
    } catch (const Json::parse_error& e) {
        std::string message = e.what();
        // Drop the library's "[json.exception.parse_error.NNN] " tag; keep the position and reason.
        if (const auto close = message.find("] ");
            message.starts_with("[json.exception.") && close != std::string::npos) {
            // Keeps everything after the first "] " only when the message carries the library tag;
            // any other message stays whole.
            message.erase(0, close + 2);
        }
        fail(std::move(message));
    } catch (const DuplicateMember& d) {
        fail("duplicate field `" + d.name + "`");
    }
}

}  // namespace

// Members follow kFieldNames order and the eight required ones are always written, so the output
// reads back through read_object. An empty findings list is left out and reads back as empty.
void append_json(const AuditEntry& e, std::string& out) {
    // A line of many MB (a request's redacted payload) is sized first, so that the buffer is allocated once rather
    // than doubled as it is written, which would hold its old and new copies at once. Small entries skip the sizing
    // pass.
    if (e.payload.size() + (e.redacted_payload ? e.redacted_payload->size() : 0) >= kSizedEntryBytes) {
        out.reserve(out.size() + line_size_bound(e));
    }
    // seq opens the object without a leading comma; every later key goes through append_key.
    out.append("{\"seq\":");
    append_uint(out, e.seq);
    append_key(out, "timestamp_ns");
    append_uint(out, e.timestamp_ns);
    append_key(out, "event_type");
    append_string(out, to_string(e.event_type));
    append_key(out, "zezuz_id");
    append_bytes(out, e.zezuz_id.bytes);
    append_key(out, "session_id");
    append_bytes(out, e.session_id);
    append_key(out, "payload");
    append_string(out, e.payload);
    append_key(out, "previous_hash");
    append_bytes(out, e.previous_hash);
    append_key(out, "entry_hash");
    append_bytes(out, e.entry_hash);
    if (e.root_zezuz_id) {
        append_key(out, "root_zezuz_id");
        append_bytes(out, e.root_zezuz_id->bytes);
    }
    if (e.parent_zezuz_id) {
        append_key(out, "parent_zezuz_id");
        append_bytes(out, e.parent_zezuz_id->bytes);
    }
    // The four optional texts, in field order, paired with their member names.
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> texts{{
        {"team_id", &e.team_id},
        {"org_id", &e.org_id},
        {"delegation_reason", &e.delegation_reason},
        {"spawned_by_tool", &e.spawned_by_tool},
    }};
    for (const auto& [key, value] : texts) {
        if (*value) {
            append_key(out, key);
            append_string(out, **value);
        }
    }
    if (e.depth) {
        append_key(out, "depth");
        append_uint(out, *e.depth);
    }
    if (!e.credential_findings.empty()) {
        append_key(out, "credential_findings");
        out.push_back('[');
        for (std::size_t i = 0; i < e.credential_findings.size(); ++i) {
            if (i) out.push_back(',');
            append_finding(out, e.credential_findings[i]);
        }
        out.push_back(']');
    }
    if (e.redacted_payload) {
        append_key(out, "redacted_payload");
        append_string(out, *e.redacted_payload);
    }
    out.push_back('}');
}

std::size_t json_text_size(std::string_view text) { return string_size(text); }

std::string to_json_line(const AuditEntry& entry) {
    std::string out;
    // This is a first guess that fits small entries; append_json reserves its own bound for large
    // ones.
    out.reserve(512 + entry.payload.size() + (entry.redacted_payload ? entry.redacted_payload->size() : 0));
    append_json(entry, out);
    return out;
}

AuditJsonResult parse_audit_json(std::string_view text) {
    try {
        const Json doc = parse_document(text);
        if (doc.is_object()) return read_object(doc);
        if (doc.is_array()) return read_array(doc);
        // A JSON scalar such as 42 is refused here with a message like "invalid type: number".
        return AuditJsonError{std::string("invalid type: ") + doc.type_name() + ", expected an audit entry object"};
    } catch (const ReadError& e) {
        return AuditJsonError{e.message};
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Anything else the JSON library raises is still a refusal of this input, never a crash.
        return AuditJsonError{e.what()};
    }
}

// Uses the same escaping as the entry's texts, so json_text_size also counts what this writes.
void append_json_string(std::string& out, std::string_view text) { append_string(out, text); }

}  // namespace vl::core
