// The process-wide compressor table: handles 1, 2, ... to immutable Compressor objects. Created
// on first use and never destroyed; a handle is never reused after its compressor is freed.
#pragma once

#include "compress/compressor.h"
#include "registry/handle_table.h"

namespace qv::registry {

using CompressorTable = HandleTable<const compress::Compressor>;

CompressorTable& compressor_table();

}  // namespace qv::registry
