// Fuzzes the strict wire-format walk and the parse behind it against every request type: neither may crash,
// and every refusal carries a text. The count of a batch's requests taken from its bytes before decoding agrees
// with the decoded batch. (Keys written with more varint bytes than needed pass the walk but not
// libprotobuf's parser; such bodies are refused with the generic text, so that case is not treated as a fault.)

#include "proto/wire_check.h"

#include "velmora/approval/v1/approval.pb.h"
#include "velmora/audit/v1/audit.pb.h"
#include "velmora/gateway/v1/invalidation.pb.h"
#include "velmora/policy/v1/policy.pb.h"
#include "velmora/secrets/v1/secrets.pb.h"
#include "velmora/topology/v1/topology.pb.h"
#include "velmora/zezuz/v1/zezuz.pb.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const std::vector<const google::protobuf::Message*>& request_types() {
    static const std::vector<const google::protobuf::Message*> types = {
        &velmora::zezuz::v1::RegisterRequest::default_instance(),
        &velmora::zezuz::v1::ChallengeRequest::default_instance(),
        &velmora::zezuz::v1::HeartbeatRequest::default_instance(),
        &velmora::policy::v1::CheckActionRequest::default_instance(),
        &velmora::policy::v1::BatchCheckRequest::default_instance(),
        &velmora::audit::v1::AuditEvent::default_instance(),
        &velmora::audit::v1::ReportEventsRequest::default_instance(),
        &velmora::approval::v1::DecideRequest::default_instance(),
        &velmora::approval::v1::ListPendingRequest::default_instance(),
        &velmora::gateway::v1::SubscribeRequest::default_instance(),
        &velmora::secrets::v1::DispatchToolRequest::default_instance(),
        &velmora::topology::v1::ReportEdgeRequest::default_instance(),
    };
    return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& types = request_types();
    const auto* prototype = types[data[0] % types.size()];
    std::unique_ptr<google::protobuf::Message> message(prototype->New());
    auto error = vl::proto::decode_message({data + 1, size - 1}, *message);
    if (error && error->to_string().empty()) std::abort();
    if (const auto* batch = dynamic_cast<const velmora::policy::v1::BatchCheckRequest*>(message.get());
        batch != nullptr && !error) {
        const std::size_t counted =
            vl::proto::count_field({data + 1, size - 1}, velmora::policy::v1::BatchCheckRequest::kRequestsFieldNumber);
        if (counted != static_cast<std::size_t>(batch->requests_size())) std::abort();
    }
    return 0;
}
