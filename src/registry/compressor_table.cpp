#include "registry/compressor_table.h"

namespace qv::registry {

CompressorTable& compressor_table() {
  // Deliberately never destroyed: calls from other threads may outlive static destruction.
  static CompressorTable* const table = new CompressorTable(kFirstCompressorHandle);
  return *table;
}

}  // namespace qv::registry
