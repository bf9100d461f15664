/*
 * Maps each file access kind to its debug name.
 */
#include "core/action.h"

namespace vl::core {

std::string_view to_string(FileOpKind kind) {
    switch (kind) {
        case FileOpKind::Read: return "Read";
        case FileOpKind::Write: return "Write";
        case FileOpKind::Append: return "Append";
        case FileOpKind::Delete: return "Delete";
    }
    // Reached only by a value outside the four enumerators, such as FileOpKind cast from 4.
    return "Unknown";
}

}  // namespace vl::core
