#include "core/json_dom.h"

#include <utility>
#include <vector>

namespace vl::core {
namespace {

using Json = nlohmann::json;

// The SAX events of nlohmann's parser, building the tree as its own DOM builder does, except
// below `max_depth`: there only the depth is counted.
class BoundedBuilder {
public:
    BoundedBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return value(v); }
    bool string(Json::string_t& v) { return value(v); }
    bool binary(Json::binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t /*count*/) { return open(Json::value_t::object); }
    bool start_array(std::size_t /*count*/) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& k) {
        if (depth_ <= max_depth_) member_ = &(*open_.back())[k];
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Json::exception& error) {
        error_ = error.what();
        return false;
    }

    std::optional<std::string> take_error() { return std::move(error_); }

private:
    // `depth_` containers enclose the value being read; only those up to max_depth_ are built.
    template <class V>
    bool value(V&& v) {
        if (depth_ <= max_depth_) place(Json(std::forward<V>(v)));
        return true;
    }

    bool open(Json::value_t type) {
        if (depth_ <= max_depth_) open_.push_back(place(Json(type)));
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ <= max_depth_) open_.pop_back();
        return true;
    }

    Json* place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    Json& root_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::vector<Json*> open_;  // the built containers still open, innermost last
    Json* member_ = nullptr;   // the object member whose value comes next
    std::optional<std::string> error_;
};

}  // namespace

BoundedJson parse_json_within_depth(std::string_view text, std::size_t max_depth) {
    BoundedJson out;
    BoundedBuilder builder(out.value, max_depth);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        out.value = Json(Json::value_t::discarded);
        out.error = builder.take_error();
    }
    return out;
}

}  // namespace vl::core
