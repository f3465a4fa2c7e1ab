// POSIX only. How a lane of VRunLanes (../VLanes.h) waits for its sockets: the FTP client
// hands over what it would poll, and the lanes' loop polls it together with every other
// waiting lane's, in the calling thread.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

namespace Marigold {

// As poll(2) on the descriptors for at most timeoutMs (negative: no limit): the number of
// descriptors with events (their revents set), 0 when the time passed, -1 on an error.
// In a lane the other lanes run meanwhile; outside lanes it is poll itself.
int VLanePoll(std::vector<pollfd>& descriptors, int timeoutMs);

// Which lane of VRunLanes the caller runs in, from 1; 0 outside lanes. What the FTP client
// keeps for its caller's thread (the last error) it keeps for each lane.
std::size_t VLaneIndex();

}  // namespace Marigold
