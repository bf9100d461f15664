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

bool by_offset_then_end(const CredentialFinding* a, const CredentialFinding* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->end < b->end;
}

// The findings ordered by (offset, end), stable. Scan results are already in
// offset order, so only runs of equal offsets (a few findings each) need
// sorting; other input falls back to a full stable sort.
std::vector<const CredentialFinding*> ordered(const std::vector<CredentialFinding>& findings) {
    std::vector<const CredentialFinding*> order;
    order.reserve(findings.size());
    for (const auto& f : findings) order.push_back(&f);
    const bool offsets_sorted =
        std::is_sorted(order.begin(), order.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
    if (!offsets_sorted) {
        std::stable_sort(order.begin(), order.end(), by_offset_then_end);
        return order;
    }
    for (auto group = order.begin(); group != order.end();) {
        auto group_end = std::find_if(group, order.end(), [&](auto* f) { return f->offset != (*group)->offset; });
        if (group_end - group > 1) std::stable_sort(group, group_end, by_offset_then_end);
        group = group_end;
    }
    return order;
}

std::vector<MergedSpan> coalesce_findings(const std::vector<CredentialFinding>& findings) {
    std::vector<MergedSpan> spans;
    for (const CredentialFinding* f : ordered(findings)) {
        if (!spans.empty() && f->offset < spans.back().end) {
            MergedSpan& span = spans.back();
            span.end = std::max(span.end, f->end);
            if (kind_priority(f->kind) > kind_priority(span.kind)) {
                span.label = f->matched;
                span.kind = f->kind;
            }
            continue;
        }
        spans.push_back(MergedSpan{f->matched, f->offset, f->end, f->kind});
    }
    return spans;
}

bool fits(const MergedSpan& span, std::string_view text) {
    return span.start <= span.end && span.end <= text.size() && text::is_char_boundary(text, span.start) &&
           text::is_char_boundary(text, span.end);
}

}  // namespace

std::string ScanResult::redact(std::string_view text) const {
    if (findings.empty()) return std::string(text);
    // Merged spans never overlap and come in text order, so the copy is built
    // front to back in one pass; spans that do not fit the text are skipped.
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const MergedSpan& span : coalesce_findings(findings)) {
        if (!fits(span, text) || span.start < copied) continue;
        out.append(text.substr(copied, span.start - copied));
        out.append(span.label);
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace vl::security
