#include <algorithm>

#include "security/scanner.h"
#include "security/text_classes.h"

namespace vl::security {
namespace {

// One run of overlapping findings and the label that replaces it.
struct MergedSpan {
    std::string_view label;
    std::uint64_t start;
    std::uint64_t end;
    CredentialKind kind;
};

std::string_view label_of(const CredentialFinding& f) { return f.matched; }
std::string_view label_of(const FindingSpan& f) { return redaction_label(f.kind); }

template <class Finding>
bool by_offset_then_end(const Finding* a, const Finding* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->end < b->end;
}

// Merges findings taken in (offset, end) order into runs, handing each finished run to `emit`. Overlapping
// findings are merged; the higher kind priority wins, the earlier finding on equal priority.
template <class Emit>
class Coalescer {
public:
    explicit Coalescer(Emit& emit) : emit_(emit) {}

    template <class Finding>
    void take(const Finding& f) {
        if (open_ && f.offset < current_.end) {
            current_.end = std::max(current_.end, f.end);
            if (kind_priority(f.kind) > kind_priority(current_.kind)) {
                current_.label = label_of(f);
                current_.kind = f.kind;
            }
            return;
        }
        if (open_) emit_(current_);
        current_ = MergedSpan{label_of(f), f.offset, f.end, f.kind};
        open_ = true;
    }
    void finish() {
        if (open_) emit_(current_);
        open_ = false;
    }

private:
    Emit& emit_;
    bool open_ = false;  // a run is being merged into current_
    MergedSpan current_{{}, 0, 0, CredentialKind{}};
};

// Hands the merged runs of `findings`, in (offset, end) order (stable), to `emit`. Scan results are already in offset
// order, so only runs of equal offsets (a few findings each) need ordering, and nothing the size of the list is
// allocated; other input falls back to a stable sort of pointers to it.
template <class Findings, class Emit>
void for_each_merged(const Findings& findings, Emit& emit) {
    using Finding = typename Findings::value_type;
    Coalescer<Emit> runs(emit);
    const bool offsets_sorted = std::is_sorted(findings.begin(), findings.end(),
                                               [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
    if (!offsets_sorted) {
        std::vector<const Finding*> order;
        order.reserve(findings.size());
        for (const auto& f : findings) order.push_back(&f);
        std::stable_sort(order.begin(), order.end(), by_offset_then_end<Finding>);
        for (const Finding* f : order) runs.take(*f);
        runs.finish();
        return;
    }
    std::vector<const Finding*> group;
    for (auto at = findings.begin(); at != findings.end();) {
        auto group_end = std::find_if(at, findings.end(), [&](const Finding& f) { return f.offset != at->offset; });
        if (group_end - at == 1) {
            runs.take(*at);
        } else {
            group.clear();
            for (auto it = at; it != group_end; ++it) group.push_back(&*it);
            std::stable_sort(group.begin(), group.end(), by_offset_then_end<Finding>);
            for (const Finding* f : group) runs.take(*f);
        }
        at = group_end;
    }
    runs.finish();
}

bool fits(const MergedSpan& span, std::string_view text) {
    return span.start <= span.end && span.end <= text.size() && text::is_char_boundary(text, span.start) &&
           text::is_char_boundary(text, span.end);
}

// Merged spans never overlap and come in text order, so the copy is built front to back; spans that do not fit the
// text are skipped. A first pass over the runs sizes the copy, so that it is allocated once: a text dense with short
// findings grows several times over, and growing by doubling would hold the old and the new copy at once.
template <class Findings>
std::string redact_in_order(std::string_view text, const Findings& findings) {
    std::size_t size = 0;
    std::size_t copied = 0;
    auto measure = [&](const MergedSpan& span) {
        if (!fits(span, text) || span.start < copied) return;
        size += (span.start - copied) + span.label.size();
        copied = span.end;
    };
    for_each_merged(findings, measure);
    size += text.size() - copied;

    std::string out;
    out.reserve(size);
    copied = 0;
    auto build = [&](const MergedSpan& span) {
        if (!fits(span, text) || span.start < copied) return;
        out.append(text.substr(copied, span.start - copied));
        out.append(span.label);
        copied = span.end;
    };
    for_each_merged(findings, build);
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::string ScanResult::redact(std::string_view text) const {
    if (findings.empty()) return std::string(text);
    return redact_in_order(text, findings);
}

std::string redact_spans(std::string_view text, const FindingSpans& spans) {
    if (spans.empty()) return std::string(text);
    return redact_in_order(text, spans);
}

}  // namespace vl::security
