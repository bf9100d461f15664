#pragma once
// JSON string literals as the audit trail writes them, and the compact objects services build from them.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::core {

/// Appends `text` as a JSON string literal: quotes, backslashes and control characters escaped, other
/// characters written as they are, and U+FFFD for each byte that starts no valid UTF-8 sequence.
void append_json_string(std::string& out, std::string_view text);

/// A compact JSON object (no whitespace). Members are appended in the order given, which callers keep in
/// ascending byte order of the keys; keys are written as they are.
class JsonObject {
public:
    JsonObject() { out_.push_back('{'); }
    JsonObject& text(std::string_view key, std::string_view value) {
        this->key(key);
        append_json_string(out_, value);
        return *this;
    }
    JsonObject& optional_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) return text(key, *value);
        return null(key);
    }
    JsonObject& integer(std::string_view key, std::int64_t value) {
        this->key(key);
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
        return *this;
    }
    JsonObject& unsigned_integer(std::string_view key, std::uint64_t value) {
        this->key(key);
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
        return *this;
    }
    JsonObject& boolean(std::string_view key, bool value) {
        this->key(key);
        out_.append(value ? "true" : "false");
        return *this;
    }
    JsonObject& null(std::string_view key) {
        this->key(key);
        out_.append("null");
        return *this;
    }
    /// The object's text; the builder is left empty.
    std::string finish() {
        out_.push_back('}');
        return std::move(out_);
    }

private:
    void key(std::string_view key) {
        if (out_.size() > 1) out_.push_back(',');
        out_.push_back('"');
        out_.append(key);
        out_.append("\":");
    }
    std::string out_;
};

}  // namespace vl::core
