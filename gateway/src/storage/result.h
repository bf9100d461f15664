#pragma once
// StorageResult<T>: either a value or a StorageError. StorageResult<void> carries only the error.

#include "gateway/src/storage/error.h"
#include "platform/result.h"

namespace vl::gateway::storage {

template <class T>
using StorageResult = platform::Result<T, StorageError>;

}  // namespace vl::gateway::storage
