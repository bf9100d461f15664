#pragma once
// The agents a policy document governs: the whole installation, one
// organisation, one team, one agent or one tool. Its text form is the value of
// a document's `scope` key; it is input only and never printed back.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "core/identity.h"
#include "gateway/src/policy/error.h"

namespace vl::gateway::policy {

class PolicyScope {
public:
    struct Global {
        bool operator==(const Global&) const = default;
    };
    struct Org {
        std::string id;
        bool operator==(const Org&) const = default;
    };
    struct Team {
        std::string id;
        bool operator==(const Team&) const = default;
    };
    struct Zezuz {
        core::ZezuzId id;
        bool operator==(const Zezuz&) const = default;
    };
    struct Tool {
        std::string name;
        bool operator==(const Tool&) const = default;
    };
    using Value = std::variant<Global, Org, Team, Zezuz, Tool>;

    PolicyScope() = default;  ///< Global
    PolicyScope(Value v) : value_(std::move(v)) {}

    static PolicyScope global() { return PolicyScope{Global{}}; }
    static PolicyScope org(std::string id) { return PolicyScope{Org{std::move(id)}}; }
    static PolicyScope team(std::string id) { return PolicyScope{Team{std::move(id)}}; }
    static PolicyScope zezuz(core::ZezuzId id) { return PolicyScope{Zezuz{id}}; }
    static PolicyScope tool(std::string name) { return PolicyScope{Tool{std::move(name)}}; }

    /// "global", "org:<id>", "team:<id>", "zezuz:<uuid>" or "tool:<name>", exact
    /// and case-sensitive; the id is taken as is. A failure is always the
    /// InvalidScope variant of PolicyParseError.
    static std::variant<PolicyScope, PolicyParseError> from_str(std::string_view text);

    const Value& value() const { return value_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }

    bool operator==(const PolicyScope&) const = default;
    std::size_t hash() const;

private:
    Value value_{Global{}};
};

}  // namespace vl::gateway::policy

template <>
struct std::hash<vl::gateway::policy::PolicyScope> {
    std::size_t operator()(const vl::gateway::policy::PolicyScope& s) const noexcept { return s.hash(); }
};
