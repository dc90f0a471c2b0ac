#pragma once
// The detection action of the local API, registered in the hub state's action registry:
//   vision_detect.status   saturation records by camera, the stored detector pauses (read afresh)
//                          and the number of events waiting in the outbox; a hub without a
//                          detection runtime answers the empty state. It never fails.
//
// Threading: the handler runs in the requesting connection's task and takes the runtime's locks one
// at a time, each only while it copies.
#include "core/base/result.hpp"

namespace corvane::hub {
class HubState;
}

namespace corvane::vision {

Status register_detect_actions(hub::HubState& state);

}  // namespace corvane::vision
