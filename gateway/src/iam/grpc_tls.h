#pragma once
// TLS settings of the gRPC listener, from the environment.

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace vl::gateway::iam {

/// What the server does with client certificates.
enum class ClientCertPolicy {
    None,              ///< server-side TLS only
    RequireAndVerify,  ///< a client certificate signed by the configured CA is mandatory
};

/// The PEM texts the server hands to its TLS credentials. Holds a private key: never log it.
struct GrpcTlsMaterial {
    std::string cert_chain_pem;
    std::string private_key_pem;
    std::optional<std::string> client_ca_pem;
    ClientCertPolicy client_cert_policy = ClientCertPolicy::None;
};

struct GrpcTlsConfig;

/// What the three variables ask for, as a listener that must not serve plaintext against them reads them: any of
/// them set, even empty, asks for TLS. A request is whole when the certificate and the key are set (non-empty,
/// valid UTF-8) and a client CA, when given, is too; otherwise `missing` says, variable by variable, what is not
/// there ("VL_GATEWAY_GRPC_TLS_KEY is not set", "... is empty", "... is not valid UTF-8").
struct GrpcTlsRequest {
    bool asked = false;
    bool mutual = false;               ///< VL_GATEWAY_GRPC_CLIENT_CA is set at all
    std::vector<std::string> missing;  ///< empty for a whole request

    static GrpcTlsRequest from_env();
};

/// VL_GATEWAY_GRPC_TLS_CERT, VL_GATEWAY_GRPC_TLS_KEY and VL_GATEWAY_GRPC_CLIENT_CA.
struct GrpcTlsConfig {
    std::string cert_path;
    std::string key_path;
    std::optional<std::string> client_ca_path;

    /// Present only when both the certificate and the key variable are set (non-empty, valid
    /// UTF-8, not trimmed); the client CA is taken when set likewise.
    static std::optional<GrpcTlsConfig> from_env();

    /// A configured client CA means mutual TLS with verification, never a mere request.
    ClientCertPolicy client_cert_policy() const {
        return client_ca_path ? ClientCertPolicy::RequireAndVerify : ClientCertPolicy::None;
    }

    /// Reads the three files. The error names the file and the OS error, never its content.
    platform::Result<GrpcTlsMaterial, std::string> load() const;
};

}  // namespace vl::gateway::iam
