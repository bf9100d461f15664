// Decoding of request bodies: the strict wire-format walk, its error texts and field trails, and the
// proto3 decoding rules the gateway relies on.

#include "proto/wire_check.h"

#include "velmora/approval/v1/approval.pb.h"
#include "velmora/audit/v1/audit.pb.h"
#include "velmora/gateway/v1/invalidation.pb.h"
#include "velmora/policy/v1/policy.pb.h"
#include "velmora/zezuz/v1/zezuz.pb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;
namespace zpb = velmora::zezuz::v1;
namespace ppb = velmora::policy::v1;
namespace apb = velmora::audit::v1;

// Exercises request decoding in vl::proto: decode_message and its rendered errors,
// check_wire_format with its WireShape estimate, parse_checked, count_field and is_valid_utf8.
// Bodies are hand-built byte strings or serialized messages, viewed as byte spans through span_of.
// decode_error reduces each decode to an empty string on success or the error's text, so every
// check compares strings. Parameterized cases pin the exact text and field trail of each refusal.
// The plain tests pin decoding rules: skipped unknown fields, padded keys, oneof and map merging,
// the nesting limit and UTF-8 checks.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// The string's chars are viewed as unsigned bytes without a copy, so the span is valid only while
// s lives. A temporary such as body.substr(...) works only because the span is used within the
// same full expression.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every passing test relies on an empty result meaning success, and the error cases compare the
// rendered text whole.
std::string decode_error(const std::string& body, Message& out) {
    auto error = vl::proto::decode_message(span_of(body), out);
    return error ? error->to_string() : std::string();
}

// type points at a default instance used only as a prototype. The test calls New on it to get a
// fresh, empty message of that type for each case.
struct ErrorCase {
    const char* name;
    const Message* type;
    std::string body;
    std::string expected;
};

// Every rendered error starts with this text, so each expected string is this prefix plus the
// cause.
const std::string kPrefix = "failed to decode Protobuf message: ";

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, RendersCauseWithFieldTrail) {
    const auto& c = GetParam();
    // New returns a heap message the caller owns, so the unique_ptr frees it after the case.
    std::unique_ptr<Message> out(c.type->New());
    EXPECT_EQ(decode_error(c.body, *out), c.expected);
}

// Trails list the innermost field first, each qualified by its message, then each enclosing field
// outward, as the nested and oneof cases show. A map entry's error names only the map field.
// Errors in a key, and in an unknown field, carry no trail at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeErrors,
    ::testing::Values(
        ErrorCase{
            "NestedBadUtf8", &zpb::RegisterRequest::default_instance(), bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}),
            kPrefix + "ZezuzId.org_id: RegisterRequest.zezuz_id: invalid string value: data is not UTF-8 encoded"},
        ErrorCase{"WrongWireType", &zpb::RegisterRequest::default_instance(), bytes({0x38, 0x01}),
                  kPrefix + "RegisterRequest.public_key: invalid wire type: Varint (expected LengthDelimited)"},
        ErrorCase{"WrongWireTypeOnVarint", &zpb::HeartbeatRequest::default_instance(), bytes({0x1A, 0x00}),
                  kPrefix + "HeartbeatRequest.active_runs: invalid wire type: LengthDelimited (expected Varint)"},
        ErrorCase{"TagZero", &zpb::HeartbeatRequest::default_instance(), bytes({0x00, 0x00}),
                  kPrefix + "invalid tag value: 0"},
        ErrorCase{"WireTypeSix", &zpb::HeartbeatRequest::default_instance(), bytes({0x0E}),
                  kPrefix + "invalid wire type value: 6"},
        ErrorCase{"KeyAboveU32", &zpb::HeartbeatRequest::default_instance(), bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
                  kPrefix + "invalid key value: 4294967296"},
        ErrorCase{"TruncatedVarint", &zpb::HeartbeatRequest::default_instance(), bytes({0x18, 0x80}),
                  kPrefix + "HeartbeatRequest.active_runs: invalid varint"},
        ErrorCase{"VarintTenthByteTooLarge", &zpb::HeartbeatRequest::default_instance(),
                  bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
                  kPrefix + "HeartbeatRequest.actions_count: invalid varint"},
        ErrorCase{"StringPastEnd", &zpb::HeartbeatRequest::default_instance(), bytes({0x12, 0x05, 'a'}),
                  kPrefix + "HeartbeatRequest.credential_token: buffer underflow"},
        ErrorCase{"InnerFieldPastWindow", &zpb::RegisterRequest::default_instance(),
                  bytes({0x0A, 0x02, 0x0A, 0x03, 'a', 'b', 'c'}),
                  kPrefix + "RegisterRequest.zezuz_id: delimited length exceeded"},
        ErrorCase{"OneofMemberTrail", &ppb::CheckActionRequest::default_instance(),
                  bytes({0x32, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0xFF}),
                  kPrefix + "LlmCallContext.model: ActionContext.action: CheckActionRequest.context: invalid string "
                            "value: data is not UTF-8 encoded"},
        ErrorCase{"MapEntryTrail", &zpb::RegisterRequest::default_instance(), bytes({0x42, 0x03, 0x0A, 0x01, 0xC0}),
                  kPrefix + "RegisterRequest.metadata: invalid string value: data is not UTF-8 encoded"},
        ErrorCase{"StrayEndGroup", &zpb::HeartbeatRequest::default_instance(), bytes({0x2C}),
                  kPrefix + "unexpected end group tag"},
        ErrorCase{"UnknownFixed64PastEnd", &zpb::HeartbeatRequest::default_instance(), bytes({0x29, 0x01, 0x02}),
                  kPrefix + "buffer underflow"},
        ErrorCase{"SubscribeKindTrail", &velmora::gateway::v1::SubscribeRequest::default_instance(),
                  bytes({0x1A, 0x02, 0x08, 0x80}),
                  kPrefix + "SubscribeAck.seq: SubscribeRequest.kind: invalid varint"}),
    [](const auto& info) { return std::string(info.param.name); });

// A known field follows each unknown one, so active_runs comes out 7 only if skipping took exactly
// the unknown field's bytes and nothing more.
TEST(DecodeRules, UnknownFieldsOfEveryWireTypeAreSkipped) {
    const std::vector<std::string> unknown99 = {
        bytes({0x98, 0x06, 0x05}),                    // varint
        bytes({0x99, 0x06, 1, 2, 3, 4, 5, 6, 7, 8}),  // 64-bit
        bytes({0x9A, 0x06, 0x02, 'h', 'i'}),          // length-delimited
        bytes({0x9D, 0x06, 1, 2, 3, 4}),              // 32-bit
        bytes({0x9B, 0x06, 0x08, 0x01, 0x9C, 0x06}),  // group
    };
    for (const auto& field : unknown99) {
        zpb::HeartbeatRequest out;
        EXPECT_EQ(decode_error(field + bytes({0x18, 0x07}), out), "");
        EXPECT_EQ(out.active_runs(), 7u);
    }
}

// The count of a repeated field's entries taken from the bytes alone agrees with the decoder's, whatever unknown
// fields stand between them, and counts only whole entries of a message cut short.
TEST(CountField, AgreesWithTheDecoderAndCountsOnlyWholeEntries) {
    const std::vector<std::string> unknown99 = {
        bytes({0x98, 0x06, 0x05}),                                // varint
        bytes({0x99, 0x06, 1, 2, 3, 4, 5, 6, 7, 8}),              // 64-bit
        bytes({0x9A, 0x06, 0x02, 0x0A, 0x00}),                    // length-delimited, holding what looks like an entry
        bytes({0x9D, 0x06, 1, 2, 3, 4}),                          // 32-bit
        bytes({0x9B, 0x06, 0x0A, 0x00, 0x9C, 0x06}),              // group holding what looks like an entry
        bytes({0x9B, 0x06, 0xA3, 0x06, 0x0A, 0x00, 0xA4, 0x06, 0x9C, 0x06}),  // nested groups
    };
    // item is serialized once and given a key and a one-byte length to form one entry of field 1.
    // A one-byte length holds only while item stays under 128 bytes.
    ppb::CheckActionRequest item;
    item.mutable_zezuz_id()->set_zezuz_id("did:key:zA");
    item.set_trace_id("t");
    const std::string one = bytes({0x0A, static_cast<int>(item.ByteSizeLong())}) + item.SerializeAsString();
    // Entries alternate with unknown fields, and one more unknown field ends the body. With n = 40
    // and six unknown shapes, entry i follows shape i % 6 and the tail uses shape 40 % 6 = 4.
    for (std::size_t n : {0u, 1u, 3u, 40u}) {
        std::string body;
        for (std::size_t i = 0; i < n; ++i) body += unknown99[i % unknown99.size()] + one;
        body += unknown99[n % unknown99.size()];
        ppb::BatchCheckRequest decoded;
        ASSERT_EQ(decode_error(body, decoded), "") << n;
        EXPECT_EQ(vl::proto::count_field(span_of(body), 1), static_cast<std::size_t>(decoded.requests_size())) << n;
        // No top-level entry of field 3 is written, so its count must stay zero even though the
        // entries and unknown fields hold bytes of their own.
        EXPECT_EQ(vl::proto::count_field(span_of(body), 3), 0u) << n;
        if (n == 0) continue;
        // Cut inside its last entry: the entries before it.
        const std::size_t last = body.rfind(one);
        // last + one.size() is where the last entry ends, so keeping one byte less cuts that entry
        // short. Only the n - 1 entries before it count, which is 2 for n = 3.
        EXPECT_EQ(vl::proto::count_field(span_of(body.substr(0, last + one.size() - 1)), 1), n - 1) << n;
    }
}

// What decoding builds, estimated from the bytes before it is built, is at least what libprotobuf then holds for every
// shape a body can take: long texts (little beyond their bytes), lists of empty entries, unknown fields and groups,
// embedded messages and map entries (twenty to sixty times the bytes that carry them).
TEST(WireShape, EstimatesAtLeastWhatDecodingBuilds) {
    // An at_most of zero skips the upper bound, so only the long-text case also checks that the
    // estimate stays small.
    struct Case {
        const char* name;
        const Message* type;
        std::string body;
        std::size_t at_most;  // of the estimate, for a shape that builds little
    };
    std::vector<Case> cases;
    {
        ppb::CheckActionRequest call;
        call.mutable_zezuz_id()->set_zezuz_id("did:key:zA");
        // The text is 1 << 20 = 1,048,576 bytes, so the body itself covers nearly all that
        // decoding builds. The at_most of 1024 bounds what the estimate adds on top.
        call.mutable_context()->mutable_tool_call()->set_args_json(std::string(1 << 20, 'x'));
        cases.push_back({"a long text", &ppb::CheckActionRequest::default_instance(), call.SerializeAsString(), 1024});
    }
    {
        ppb::CheckActionRequest call;
        auto* exec = call.mutable_context()->mutable_process_exec();
        // Each empty argument takes only a few bytes on the wire but becomes a string object once
        // decoded. This is the shape where the estimate must grow far past the body.
        for (int i = 0; i < 100000; ++i) exec->add_args("");
        cases.push_back({"empty arguments", &ppb::CheckActionRequest::default_instance(), call.SerializeAsString(), 0});
    }
    {
        std::string body;
        for (int i = 0; i < 100000; ++i) body += bytes({0x9A, 0x06, 0x00});  // field 99, empty
        cases.push_back({"empty unknown fields", &ppb::CheckActionRequest::default_instance(), body, 0});
    }
    {
        std::string body;
        for (int i = 0; i < 30000; ++i) body += bytes({0x9B, 0x06, 0x08, 0x01, 0x9C, 0x06});  // groups of one varint
        cases.push_back({"unknown groups", &ppb::CheckActionRequest::default_instance(), body, 0});
    }
    {
        ppb::BatchCheckRequest batch;
        for (int i = 0; i < 256; ++i) {
            // 256 requests with 1000 empty arguments each give 256,000 strings, nested below the
            // batch's entries.
            auto* exec = batch.add_requests()->mutable_context()->mutable_process_exec();
            for (int j = 0; j < 1000; ++j) exec->add_args("");
        }
        cases.push_back({"a batch of empty arguments", &ppb::BatchCheckRequest::default_instance(),
                         batch.SerializeAsString(), 0});
    }
    {
        apb::ReportEventsRequest report;
        // Events with nothing set are written as empty embedded messages, and each still decodes
        // to an object.
        for (int i = 0; i < 50000; ++i) report.add_events();
        cases.push_back({"empty events", &apb::ReportEventsRequest::default_instance(), report.SerializeAsString(), 0});
    }
    {
        std::string body;
        for (int i = 0; i < 20000; ++i) body += bytes({0x42, 0x04, 0x0A, 0x00, 0x12, 0x00});  // metadata {"": ""}
        cases.push_back({"map entries", &zpb::RegisterRequest::default_instance(), body, 0});
    }
    for (const auto& c : cases) {
        vl::proto::WireShape shape;
        // Both checks return a value that is empty on success, so ASSERT_FALSE requires every body
        // to pass. check_wire_format fills shape during its walk, before parse_checked builds the
        // message.
        ASSERT_FALSE(vl::proto::check_wire_format(*c.type->GetDescriptor(), span_of(c.body), &shape)) << c.name;
        std::unique_ptr<Message> decoded(c.type->New());
        ASSERT_FALSE(vl::proto::parse_checked(span_of(c.body), *decoded)) << c.name;
        const std::size_t built = decoded->SpaceUsedLong();
        // SpaceUsedLong is libprotobuf's measure of the decoded message's memory. Because the
        // body's size is added, object_bytes needs to cover only what decoding builds beyond the
        // bytes themselves.
        EXPECT_GE(c.body.size() + shape.object_bytes, built) << c.name;
        if (c.at_most > 0) {
            EXPECT_LE(shape.object_bytes, c.at_most) << c.name;
        }
    }
}

// A key may be written with more bytes than its value needs. libprotobuf reads a key of up to five bytes (the
// widest a 32-bit key takes) whatever its padding, and refuses a longer one; the wire check and the count of a
// batch's entries agree with it, so a batch of items under padded keys is counted as it is decoded.
TEST(DecodeRules, PaddedKeysOfUpToFiveBytesAreReadAndCounted) {
    ppb::CheckActionRequest item;
    item.mutable_zezuz_id()->set_zezuz_id("did:key:zA");
    item.set_trace_id("t");
    const std::string value = bytes({static_cast<int>(item.ByteSizeLong())}) + item.SerializeAsString();
    // Widths 1 to 10 take the key from its plain single byte up to twice the five-byte width the
    // decoder accepts.
    for (std::size_t width = 1; width <= 10; ++width) {
        std::string key = bytes({0x0A});  // field 1, length-delimited
        if (width > 1) {
            // A wider key sets the continuation bit on the first byte and pads the middle with
            // continuation-only bytes. A final zero byte ends it, so the value is unchanged while
            // the encoding grows to width bytes; width 3 gives 0x8A 0x80 0x00.
            key[0] = static_cast<char>(0x8A);
            for (std::size_t i = 1; i + 1 < width; ++i) key.push_back(static_cast<char>(0x80));
            key.push_back(0x00);
        }
        std::string body;
        // Three entries under the same padded key let the check see that each one is read and
        // counted, not just the first.
        for (int i = 0; i < 3; ++i) body += key + value;
        ppb::BatchCheckRequest decoded;
        const std::string error = decode_error(body, decoded);
        if (width <= 5) {
            EXPECT_EQ(error, "") << width;
            EXPECT_EQ(decoded.requests_size(), 3) << width;
            EXPECT_EQ(vl::proto::count_field(span_of(body), 1), 3u) << width;
        } else {
            // From six bytes on, the whole body is refused with the generic text and no field
            // trail.
            EXPECT_EQ(error, kPrefix + "the message does not parse") << width;
        }
    }
}

TEST(DecodeRules, ThirtyTwoBitFieldKeepsLowBits) {
    zpb::HeartbeatRequest out;  // 2^32 + 5
    // Only the low 32 bits survive: (2^32 + 5) mod 2^32 = 5.
    ASSERT_EQ(decode_error(bytes({0x18, 0x85, 0x80, 0x80, 0x80, 0x10}), out), "");
    EXPECT_EQ(out.active_runs(), 5u);
}

TEST(DecodeRules, NegativePortAsTenByteVarint) {
    ppb::NetworkCallContext out;
    // The ten-byte varint carries -1 as a 64-bit two's complement value, and the int32 field keeps
    // its low 32 bits, which read back as -1.
    ASSERT_EQ(decode_error(bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), out), "");
    EXPECT_EQ(out.port(), -1);
}

TEST(DecodeRules, OptionalPresenceIsKept) {
    zpb::RegisterRequest present;
    // A value written at its default still sets presence for an optional field, so
    // has_max_child_depth holds with value 0. An empty body leaves it unset.
    ASSERT_EQ(decode_error(bytes({0x60, 0x00}), present), "");
    EXPECT_TRUE(present.has_max_child_depth());
    EXPECT_EQ(present.max_child_depth(), 0u);
    zpb::RegisterRequest absent;
    ASSERT_EQ(decode_error("", absent), "");
    EXPECT_FALSE(absent.has_max_child_depth());
}

TEST(DecodeRules, OneofLastMemberWinsAndSameMemberMerges) {
    ppb::ActionContext replaced;
    // Two different members of one oneof in order: the later one replaces the earlier, so the case
    // becomes the file-op member.
    ASSERT_EQ(decode_error(bytes({0x0A, 0x02, 0x10, 0x05, 0x1A, 0x02, 0x18, 0x01}), replaced), "");
    EXPECT_EQ(replaced.action_case(), ppb::ActionContext::kFileOp);

    ppb::ActionContext merged;
    // The same member twice merges into one, so the model from the first and the token count from
    // the second both survive.
    ASSERT_EQ(decode_error(bytes({0x0A, 0x03, 0x0A, 0x01, 'm', 0x0A, 0x02, 0x10, 0x05}), merged), "");
    EXPECT_EQ(merged.llm_call().model(), "m");
    EXPECT_EQ(merged.llm_call().prompt_tokens(), 5);

    ppb::ActionContext unknown;
    // A field the message does not know is skipped and leaves the oneof unset rather than picking
    // a member.
    ASSERT_EQ(decode_error(bytes({0x3A, 0x00}), unknown), "");
    EXPECT_EQ(unknown.action_case(), ppb::ActionContext::ACTION_NOT_SET);

    velmora::gateway::v1::SubscribeRequest subscribe;
    // The later member again decides the case, and seq 9 is read from it.
    ASSERT_EQ(decode_error(bytes({0x12, 0x02, 0x08, 0x04, 0x1A, 0x02, 0x08, 0x09}), subscribe), "");
    EXPECT_EQ(subscribe.kind_case(), velmora::gateway::v1::SubscribeRequest::kAck);
    EXPECT_EQ(subscribe.ack().seq(), 9u);
}

TEST(DecodeRules, DetailOneofKeepsLaterMemberAndMapKeepsLaterValue) {
    apb::AuditEvent out;
    // file_op_detail (12), then policy_violation (15); labels {"k":"1"}, {"k":"2"}.
    const std::string body = bytes({0x62, 0x00, 0x7A, 0x02, 0x0A, 0x00}) +
                             bytes({0xA2, 0x01, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '1'}) +
                             bytes({0xA2, 0x01, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '2'}) +
                             bytes({0x48, 0x01, 0xE8, 0x01, 0x01});  // unused fields 9 and 29
    // The later detail member replaces the earlier one, and a repeated map key keeps the later
    // value.
    ASSERT_EQ(decode_error(body, out), "");
    EXPECT_EQ(out.detail_case(), apb::AuditEvent::kPolicyViolation);
    EXPECT_EQ(out.labels().at("k"), "2");
}

TEST(DecodeRules, EmptyRequestsSkipEveryField) {
    velmora::approval::v1::ListPendingRequest out;
    // Nothing is read back; the test passes if every field in the body is skipped without an
    // error.
    EXPECT_EQ(decode_error(bytes({0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x01}), out), "");
}

// Builds a chain of depth nodes, each the only child of the next, with the leaf at the bottom.
// chain(1) is the leaf alone and chain(3) has two parents above it. Moving the node into its
// parent avoids copying the growing subtree at each step.
apb::CallStackNode chain(int depth) {
    apb::CallStackNode node;
    node.set_id("leaf");
    for (int i = 1; i < depth; ++i) {
        apb::CallStackNode parent;
        *parent.add_children() = std::move(node);
        node = std::move(parent);
    }
    return node;
}

TEST(DecodeRules, NestingLimitIsOneHundredLevels) {
    struct Case {
        int chain_depth;
        bool inside_batch;
        bool ok;
    };
    // Wrapping the event in a batch adds one level, so the deepest chain that decodes drops from
    // 100 to 99.
    for (const auto& c :
         {Case{100, false, true}, Case{101, false, false}, Case{99, true, true}, Case{100, true, false}}) {
        apb::AuditEvent event;
        *event.add_call_stack() = chain(c.chain_depth);
        std::string body;
        std::unique_ptr<Message> out;
        if (c.inside_batch) {
            apb::ReportEventsRequest batch;
            *batch.add_events() = event;
            body = batch.SerializeAsString();
            out = std::make_unique<apb::ReportEventsRequest>();
        } else {
            body = event.SerializeAsString();
            out = std::make_unique<apb::AuditEvent>();
        }
        const std::string error = decode_error(body, *out);
        SCOPED_TRACE(testing::Message() << "depth " << c.chain_depth << " batch " << c.inside_batch);
        if (c.ok) {
            EXPECT_EQ(error, "");
        } else {
            // The trail starts with a children entry for each level, a count that changes with
            // depth, so only the fixed outer end of the trail is compared.
            EXPECT_TRUE(error.ends_with("CallStackNode.children: AuditEvent.call_stack: " +
                                        std::string(c.inside_batch ? "ReportEventsRequest.events: " : "") +
                                        "recursion limit reached"))
                << error;
        }
    }
}

TEST(Utf8, AcceptsWellFormedAndRefusesMalformed) {
    struct Case {
        std::string text;
        bool valid;
    };
    for (const auto& c :
         {Case{"plain", true}, Case{"\xC3\xA9", true}, Case{"\xE2\x82\xAC", true}, Case{"\xF0\x9F\x98\x80", true},
          Case{"\xC0\xAF", false}, Case{"\xE0\x80\xAF", false}, Case{"\xED\xA0\x80", false},
          Case{"\xF4\x90\x80\x80", false}, Case{"\xE2\x82", false}, Case{"\x80", false}}) {
        // Each text is checked on its own, and a failure streams the text itself after the
        // expectation.
        EXPECT_EQ(vl::proto::is_valid_utf8(span_of(c.text)), c.valid) << c.text;
    }
}

}  // namespace
