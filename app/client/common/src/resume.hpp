#pragma once
// Internal: the stores resume their callers through the shared helper.

#include "qorvane/common/detail/resume.hpp"

namespace qorvane::client_common::detail {
using common::detail::make_resumer;
}  // namespace qorvane::client_common::detail
