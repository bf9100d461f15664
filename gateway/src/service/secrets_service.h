#pragma once
// The secrets service: DispatchTool fills the "${NAME}" placeholders of a tool call's JSON arguments with the
// secrets of the calling agent's own tenant (organisation and team), so the agent never holds them. It only
// reads the store, writes no log line and no audit entry, and answers with the completed arguments as compact
// JSON (members in ascending byte order of their keys) and the names it replaced, in the order replaced.

#include <memory>
#include <string_view>

#include "gateway/src/registry/store.h"
#include "gateway/src/secrets/store.h"
#include "gateway/src/wire/dispatcher.h"
#include "gateway/src/wire/services.h"

namespace vl::gateway::service {

namespace secrets_pb = ::velmora::secrets::v1;

inline constexpr std::string_view kSecretsUnauthenticated =
    "missing verified caller; secret dispatch requires authentication";

class SecretsServiceImpl final : public wire::SecretsService {
public:
    /// `store` holds every tenant's secrets under "org U+001F team U+001F NAME" keys.
    explicit SecretsServiceImpl(std::shared_ptr<secrets::SecretsStore> store);

    /// Status 3 "args_json is not valid JSON: " + the parser's text (or "arguments nested too deeply"),
    /// 9 "Unknown placeholder: ${NAME}" for the first name the caller's tenant does not hold, 13
    /// "failed to serialize resolved args: " + the cause, 16 without a verified caller.
    wire::UnaryResult<secrets_pb::DispatchToolResponse> dispatch_tool(
        wire::Request<secrets_pb::DispatchToolRequest> request) override;

private:
    std::shared_ptr<secrets::SecretsStore> store_;
};

/// The secrets service behind the strict credential-token interceptor, ready for the dispatch.
wire::InterceptedDispatcher secrets_dispatcher(std::shared_ptr<SecretsServiceImpl> service,
                                               std::shared_ptr<const registry::ZezuzRegistry> registry);

}  // namespace vl::gateway::service
