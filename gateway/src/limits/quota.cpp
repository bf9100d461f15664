#include "gateway/src/limits/quota.h"

#include <utility>

namespace vl::gateway::limits {

Place::Place(Place&& other) noexcept : quota_(std::move(other.quota_)), holder_(other.holder_) {}

Place& Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        give_back();
        quota_ = std::move(other.quota_);
        holder_ = other.holder_;
    }
    return *this;
}

Place::~Place() { give_back(); }

void Place::give_back() {
    if (!quota_) return;
    quota_->give_back(holder_);
    quota_.reset();
}

std::shared_ptr<Quota> Quota::create(std::size_t cap) { return std::shared_ptr<Quota>(new Quota(cap)); }

std::optional<Place> Quota::take(const core::ZezuzId& holder) {
    if (!add(holder)) return std::nullopt;
    return Place(shared_from_this(), holder);
}

std::size_t Quota::held(const core::ZezuzId& holder) const { return held_.get(holder).value_or(0); }

bool Quota::add(const core::ZezuzId& holder) {
    bool added = false;
    held_.update_or_insert(holder, [&](std::size_t* count) -> std::optional<std::size_t> {
        if (count == nullptr) {
            if (cap_ == 0) return std::nullopt;
            added = true;
            return std::size_t{1};
        }
        if (*count < cap_) {
            ++*count;
            added = true;
        }
        return std::nullopt;
    });
    return added;
}

void Quota::give_back(const core::ZezuzId& holder) {
    (void)held_.erase_if(holder, [](std::size_t& count) { return --count == 0; });
}

}  // namespace vl::gateway::limits
