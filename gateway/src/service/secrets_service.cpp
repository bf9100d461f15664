#include "gateway/src/service/secrets_service.h"

#include <nlohmann/json.hpp>

#include "core/json_dom.h"
#include "gateway/src/secrets/resolver.h"
#include "gateway/src/service/caller_tenant.h"
#include "gateway/src/wire/auth.h"

namespace vl::gateway::service {

namespace {

// Stands in for the tenant of a caller whose ids cannot form a tenant key (they would reach into another
// tenant's keys): such a caller holds no secrets.
class NoSecrets final : public secrets::SecretsStore {
public:
    secrets::SecretsResult<void> register_secret(secrets::Secret secret) override {
        return secrets::SecretsError{secrets::SecretsError::Kind::InvalidName, std::move(secret.name)};
    }
    std::optional<std::string> lookup(std::string_view) const override { return std::nullopt; }
    std::vector<std::string> list() const override { return {}; }
    secrets::SecretsResult<void> remove(std::string_view name) override {
        return secrets::SecretsError{secrets::SecretsError::Kind::NotFound, std::string(name)};
    }
};

}  // namespace

SecretsServiceImpl::SecretsServiceImpl(std::shared_ptr<secrets::SecretsStore> store) : store_(std::move(store)) {}

wire::UnaryResult<secrets_pb::DispatchToolResponse> SecretsServiceImpl::dispatch_tool(
    wire::Request<secrets_pb::DispatchToolRequest> request) {
    using Answer = wire::Result<wire::Response<secrets_pb::DispatchToolResponse>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    if (caller == nullptr) co_return Answer(unauthenticated(kSecretsUnauthenticated));

    // The placeholder walk refuses anything nested deeper than it goes, so nothing deeper is built.
    core::BoundedJson parsed = core::parse_json_within_depth(request.message.args_json(), secrets::kMaxResolveDepth);
    if (parsed.error) {
        co_return Answer(status(wire::code::kInvalidArgument, "args_json is not valid JSON: " + *parsed.error));
    }
    // The text is in the tree now: let it go (the tree can be many times its size, and the text written out comes on
    // top of it).
    std::string().swap(*request.message.mutable_args_json());

    const std::optional<std::string> tenant = secrets::tenant_scope(caller->org_id, caller->team_id);
    NoSecrets none;
    std::optional<secrets::TenantScopedStore> scoped;
    if (tenant) scoped.emplace(*tenant, *store_);
    const secrets::SecretsStore& view = scoped ? static_cast<const secrets::SecretsStore&>(*scoped) : none;

    // In place: the one tree is resolved and written out, never copied.
    auto resolved = secrets::resolve_placeholders_in_place(parsed.value, view);
    if (!resolved.has_value()) {
        const secrets::ResolveError& error = resolved.error();
        const int code = error.kind == secrets::ResolveError::Kind::UnknownPlaceholder ? wire::code::kFailedPrecondition
                                                                                       : wire::code::kInvalidArgument;
        co_return Answer(status(code, error.message()));
    }

    secrets_pb::DispatchToolResponse response;
    std::optional<std::string> dump_error;
    try {
        // A secret value that is not valid UTF-8 cannot be written as JSON text.
        std::string text = parsed.value.dump();
        parsed.value = nullptr;  // written out: the tree goes before the answer is encoded
        response.set_resolved_args_json(std::move(text));
    } catch (const nlohmann::json::exception& error) {
        dump_error = error.what();
    }
    if (dump_error) {
        co_return Answer(status(wire::code::kInternal, "failed to serialize resolved args: " + *dump_error));
    }
    for (std::string& name : resolved.value()) response.add_resolved_names(std::move(name));
    co_return Answer(wire::Response<secrets_pb::DispatchToolResponse>(std::move(response)));
}

wire::InterceptedDispatcher secrets_dispatcher(std::shared_ptr<SecretsServiceImpl> service,
                                               std::shared_ptr<const registry::ZezuzRegistry> registry) {
    return wire::InterceptedDispatcher{wire::make_dispatcher(std::shared_ptr<wire::SecretsService>(std::move(service))),
                                       wire::strict_auth_interceptor(std::move(registry))};
}

}  // namespace vl::gateway::service
