#pragma once
// Internal: the fields of one header block being sent, by reference (see
// http2::HeaderView). A block of usual size needs no allocation.

#include <boost/container/small_vector.hpp>

#include "qorvane/rpc/http2_session.hpp"
#include "qorvane/rpc/metadata.hpp"

namespace qorvane::rpc {

using HeaderList = boost::container::small_vector<http2::HeaderView, 12>;

inline http2::HeaderViews views(const HeaderList& list) noexcept { return {list.data(), list.size()}; }

// As append_metadata_headers for owned fields; these refer to `metadata`'s
// entries, which must outlive the list's use.
void append_metadata_headers(HeaderList& out, const Metadata& metadata, bool skip_details = false);

}  // namespace qorvane::rpc
