// The receiving end of a UDP link: `vextil receive --udp [HOST:]PORT`, the collector. Workers
// (--workers N, each a thread with a socket of its own on the same address; the system keeps a
// sender's datagrams with one worker) take the datagrams (collector.h). Runs until --count
// frames, --idle seconds without a frame, or SIGINT / SIGTERM (the datagrams already waiting
// are taken, for half a second at most), then prints the summary.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli.h"
#include "reading_writer.h"

namespace vextil {

// Makes the reading writer of one worker (receive --readings); nullptr with a message.
using ReadingsFactory = std::function<std::unique_ptr<ReadingWriter>(std::string& error)>;

// make_readings: empty to write the result objects.
int receive_udp(const Args& args, uint64_t context, const ReadingsFactory& make_readings);

// The name of an option only --udp takes, given without it; null when there is none.
const char* stray_udp_receive_option(const Args& args);

}  // namespace vextil
