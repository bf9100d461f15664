// Golden bytes of responses: proto3 defaults are not written, optional and message fields are written when
// present, fields in ascending number.

#include "velmora/approval/v1/approval.pb.h"
#include "velmora/audit/v1/audit.pb.h"
#include "velmora/gateway/v1/invalidation.pb.h"
#include "velmora/policy/v1/policy.pb.h"
#include "velmora/topology/v1/topology.pb.h"
#include "velmora/zezuz/v1/zezuz.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Checks that serializing response messages gives exact golden byte strings, with one
// parameterized case per message shape. Each GoldenCase pairs a name with a lambda that builds and
// serializes a message. The Golden fixture compares that output byte for byte with the expected
// string, which bytes builds from integer literals. Cases that set nothing expect an empty string,
// and the suite names each instance after its case's name.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    // Each int is narrowed to char, so values up to 255 become the matching byte even where char
    // is signed. One byte is appended per entry, zeros included, which a string literal would stop
    // at.
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// Each name becomes the instance's suffix, so names must be unique and use only letters, digits
// and underscores. The encode lambda runs inside the test body, so a message is built only when
// its case runs.
struct GoldenCase {
    const char* name;
    std::function<std::string()> encode;
    std::string expected;
};

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// Both sides are whole std::string values that keep their length, so a difference in any byte
// fails the test, including an embedded zero byte.
TEST_P(Golden, EncodesExactly) { EXPECT_EQ(GetParam().encode(), GetParam().expected); }

// The InvalidationEvent case appends this text raw after hand-written length prefixes, so those
// prefixes depend on its length staying the same.
const std::string kUuid = "0a1b2c3d-0000-4000-8000-00000000abcd";

// The last argument names each instance after its case, so a failure reads as
// Cases/Golden.EncodesExactly/ followed by that name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Golden,
    ::testing::
        Values(
            GoldenCase{"HeartbeatActive", [] { return velmora::zezuz::v1::HeartbeatResponse().SerializeAsString(); },
                       ""},
            GoldenCase{"HeartbeatSuspended",
                       [] {
                           velmora::zezuz::v1::HeartbeatResponse r;
                           r.set_suspended(true);
                           return r.SerializeAsString();
                       },
                       bytes({0x10, 0x01})},
            GoldenCase{"RegisterResponse",
                       [] {
                           velmora::zezuz::v1::RegisterResponse r;
                           r.set_heartbeat_interval_secs(30);
                           // A key of sixteen equal bytes lets the expected string be built with
                           // the same std::string constructor that set it.
                           r.set_root_zezuz_key(std::string(16, '\x07'));
                           return r.SerializeAsString();
                       },
                       bytes({0x18, 0x1E, 0x32, 0x10}) + std::string(16, '\x07')},
            GoldenCase{"OptionalPresentEmptyIsWritten",
                       [] {
                           velmora::zezuz::v1::RegisterResponse r;
                           // An empty optional string still counts as present, so it is written
                           // with a zero length, where a plain string left empty would add
                           // nothing.
                           r.set_team_id("");
                           return r.SerializeAsString();
                       },
                       bytes({0x2A, 0x00})},
            GoldenCase{"EmptyControlCommand", [] { return velmora::zezuz::v1::ControlCommand().SerializeAsString(); },
                       ""},
            GoldenCase{"PlainAllow",
                       [] {
                           velmora::policy::v1::CheckActionResponse r;
                           r.set_decision(velmora::policy::v1::DECISION_ALLOW);
                           return r.SerializeAsString();
                       },
                       bytes({0x08, 0x01})},
            GoldenCase{
                "Redaction",
                [] {
                    velmora::policy::v1::CheckActionResponse r;
                    r.set_decision(velmora::policy::v1::DECISION_REDACT);
                    // mutable_redaction creates the embedded message and add_fields appends one
                    // entry to it. The expected bytes therefore nest a length-prefixed entry
                    // inside a length-prefixed redaction.
                    auto* f = r.mutable_redaction()->add_fields();
                    f->set_path("$.a");
                    f->set_replacement("[REDACTED]");
                    return r.SerializeAsString();
                },
                bytes({0x08, 0x04, 0x2A, 0x13, 0x0A, 0x11, 0x0A, 0x03, '$', '.', 'a', 0x12, 0x0A}) + "[REDACTED]"},
            GoldenCase{"EmptyBatch", [] { return velmora::policy::v1::BatchCheckResponse().SerializeAsString(); }, ""},
            GoldenCase{"GlobalHalt",
                       [] {
                           velmora::policy::v1::OpControlSignal s;
                           s.set_op_id("*");
                           s.set_signal(3);
                           s.set_seq(2);
                           return s.SerializeAsString();
                       },
                       bytes({0x0A, 0x01, '*', 0x10, 0x03, 0x18, 0x02})},
            GoldenCase{"EmptyEventIdIsWritten",
                       [] {
                           velmora::audit::v1::ReportEventsResponse r;
                           // An empty entry of a repeated string is still an element, so the list
                           // of one empty id is written rather than dropped.
                           r.add_event_ids("");
                           return r.SerializeAsString();
                       },
                       bytes({0x0A, 0x00})},
            GoldenCase{"NoEventsAccepted",
                       [] { return velmora::audit::v1::StreamEventsResponse().SerializeAsString(); }, ""},
            GoldenCase{"InvalidationEvent",
                       [] {
                           velmora::gateway::v1::InvalidationEvent e;
                           e.set_seq(1);
                           // The second mutable_approval_resolved call returns the submessage the
                           // first one created, so both setters fill that one submessage.
                           e.mutable_approval_resolved()->set_request_id(kUuid);
                           e.mutable_approval_resolved()->set_status(1);
                           return e.SerializeAsString();
                       },
                       bytes({0x08, 0x01, 0x1A, 0x28, 0x0A, 0x24}) + kUuid + bytes({0x10, 0x01})},
            GoldenCase{"NoTree", [] { return velmora::topology::v1::GetZezuzTreeResponse().SerializeAsString(); }, ""},
            GoldenCase{"TreeDepthFirst",
                       [] {
                           velmora::topology::v1::GetZezuzTreeResponse r;
                           auto* root = r.mutable_root();
                           // mutable_zezuz creates the submessage even though depth stays at its
                           // default, so the root still carries it as an empty embedded message.
                           root->mutable_zezuz()->set_depth(0);
                           // The child is appended after the root's own submessage, so the
                           // expected bytes show the root's field first and then the child with
                           // its nested depth.
                           root->add_children()->mutable_zezuz()->set_depth(1);
                           return r.SerializeAsString();
                       },
                       bytes({0x0A, 0x08, 0x0A, 0x00, 0x12, 0x04, 0x0A, 0x02, 0x18, 0x01})},
            GoldenCase{
                "DecideRefused",
                [] {
                    velmora::approval::v1::DecideResponse r;
                    r.set_message("approval request not found");
                    return r.SerializeAsString();
                },
                bytes({0x12, 0x1A}) + "approval request not found"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
