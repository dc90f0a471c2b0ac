#pragma once
// The dimensioning actions of the local API: `dimensioning.status` and the nine method names of
// the station's method table (methods.hpp), registered in the hub state's action registry.
//
// `dimensioning.status` answers with the station's status snapshot, built from a configuration
// copy (the read lock is held only for the copy) on the blocking pool. Each method action hands
// the hub state and the request, exactly as received, to the table's handler and answers with the
// handler's reply unchanged: it adds, checks and converts nothing, and in particular sets no
// `_station_ui` (only the station window's entry does). A method without a handler in the table
// answers like any action that has none.
//
// Each call runs inside its request, awaited by the connection's task: no time-out of its own
// (the measuring helper's limit bounds it) and no lock held across it, so other connections and
// configuration saves proceed while a helper runs.
#include "core/base/result.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::dimensioning {

// Registers the ten handlers; fails when one of the names has a handler already.
Status register_dimensioning_actions(hub::HubState& state);

}  // namespace corvane::dimensioning
