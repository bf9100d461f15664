#pragma once
// What one call answered, status code and message, in a form tests compare and print.

#include <grpcpp/support/status.h>

#include <ostream>
#include <string>

namespace vl::gateway::service::testing {

struct Outcome {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << o.code << " \"" << o.message << "\"";
}

inline Outcome outcome_of(const grpc::Status& status) { return {status.error_code(), status.error_message()}; }

/// A count bound's refusal: status 8 "too many <what> (at most <max>)".
inline Outcome exhausted(const std::string& what, std::size_t max) {
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many " + what + " (at most " + std::to_string(max) + ")"};
}

}  // namespace vl::gateway::service::testing
