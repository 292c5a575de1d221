#pragma once
// The Linux backend of the kill switch: every commit of the filtering engine
// is rendered as the nftables table "inet qorvane" and applied as one atomic
// batch inside the commit; a batch that nftables refuses fails the commit and
// leaves the table in force as it was.

#include "qorvane/common/error.hpp"

namespace qorvane::clientd::adapters::firewall::nft {

// Hooks the renderer into the engine's commits and renders the committed
// objects once (daemon start-up and the one-shot modes).
common::Status enable_nft_enforcement();

// Whether the table is in the kernel now.
bool nft_table_present();

// Removes the table, whatever the engine's state file holds (--clear-firewall);
// yields whether there was one.
common::Result<bool> remove_nft_table();

}  // namespace qorvane::clientd::adapters::firewall::nft
