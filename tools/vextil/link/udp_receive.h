// The receiving end of a UDP link: `vextil receive --udp [HOST:]PORT`. Datagrams from senders
// outside --allow, and (with --key-file) datagrams whose tag does not verify, are dropped and
// counted before the library sees them; every other datagram is one frame, answered as the
// stream form of `vextil receive` answers it. Runs until --count frames, --idle seconds without
// a frame, or SIGINT / SIGTERM (the datagrams already waiting are taken first), then prints the
// summary.
#pragma once

#include <cstdint>

#include "cli.h"
#include "reading_writer.h"

namespace vextil {

// readings: write readings (receive --readings) instead of the result objects; may be null.
int receive_udp(const Args& args, uint64_t context, ReadingWriter* readings);

// The name of an option only --udp takes, given without it; null when there is none.
const char* stray_udp_receive_option(const Args& args);

}  // namespace vextil
