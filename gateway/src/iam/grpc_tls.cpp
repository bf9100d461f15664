/*
 * Reads the gRPC TLS settings from three environment variables in two ways and loads the PEM files
 * they name. GrpcTlsRequest::from_env records whether any variable is present and which are unset,
 * empty or not UTF-8, so a half-made configuration can be reported. GrpcTlsConfig::from_env keeps
 * only usable values and yields nothing unless both certificate and key are usable. load reads
 * certificate, key and client CA in that order and stops at the first failure.
 */
#include "gateway/src/iam/grpc_tls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fs.h"
#include "platform/utf8.h"

namespace vl::gateway::iam {
namespace {

// Unset, empty and invalid UTF-8 values are all treated as not set.
std::optional<std::string> set_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !platform::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

/// The file's content, or nullopt with `error` naming the file and the OS error.
std::optional<std::string> read_pem(const std::string& path, std::string_view what, std::string& error) {
    auto content = platform::read_file(path);
    if (!content) {
        error = "cannot read gRPC TLS " + std::string(what) + " file " + path + ": " + content.error().message();
        return std::nullopt;
    }
    return std::move(*content);
}

}  // namespace

GrpcTlsRequest GrpcTlsRequest::from_env() {
    GrpcTlsRequest request;
    const auto look = [&request](const char* name, bool required) {
        const char* value = std::getenv(name);
        // Presence of any of the three variables, even empty, marks TLS as asked for.
        if (value != nullptr) request.asked = true;
        if (value == nullptr) {
            if (required) request.missing.push_back(std::string(name) + " is not set");
        } else if (*value == '\0') {
            request.missing.push_back(std::string(name) + " is empty");
        } else if (!platform::is_valid_utf8(value)) {
            request.missing.push_back(std::string(name) + " is not valid UTF-8");
        }
        return value != nullptr;
    };
    look("VL_GATEWAY_GRPC_TLS_CERT", true);
    look("VL_GATEWAY_GRPC_TLS_KEY", true);
    // mutual follows presence alone: an empty or non-UTF-8 client CA variable still sets it, and
    // its problem is recorded in missing.
    request.mutual = look("VL_GATEWAY_GRPC_CLIENT_CA", false);
    // With no variable present, the not-set entries of the two required ones are dropped, so plain
    // serving reports no problem.
    if (!request.asked) request.missing.clear();
    return request;
}

std::optional<GrpcTlsConfig> GrpcTlsConfig::from_env() {
    auto cert = set_var("VL_GATEWAY_GRPC_TLS_CERT");
    auto key = set_var("VL_GATEWAY_GRPC_TLS_KEY");
    if (!cert || !key) return std::nullopt;
    // An unusable client CA variable is dropped here without notice, leaving client_ca_path empty.
    return GrpcTlsConfig{std::move(*cert), std::move(*key), set_var("VL_GATEWAY_GRPC_CLIENT_CA")};
}

platform::Result<GrpcTlsMaterial, std::string> GrpcTlsConfig::load() const {
    GrpcTlsMaterial material;
    std::string error;
    auto cert = read_pem(cert_path, "certificate", error);
    if (!cert) return platform::Err(error);
    auto key = read_pem(key_path, "key", error);
    if (!key) return platform::Err(error);
    material.cert_chain_pem = std::move(*cert);
    material.private_key_pem = std::move(*key);
    if (client_ca_path) {
        auto ca = read_pem(*client_ca_path, "client CA", error);
        if (!ca) return platform::Err(error);
        material.client_ca_pem = std::move(*ca);
    }
    // The policy is filled in only after every file has been read.
    material.client_cert_policy = client_cert_policy();
    return material;
}

}  // namespace vl::gateway::iam
