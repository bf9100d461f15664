#pragma once
// The authentication library's results are the platform's value-or-error type.

#include "platform/result.h"

namespace vl::auth {

using platform::Err;
using platform::Result;

}  // namespace vl::auth
