// ReadingWriter: the receiving call's result objects written back as readings, in the JSON Lines
// schema `vextil send` reads (see reading.h): device, status, timestamp in milliseconds, the
// sensors in order, geohash, url and msg when present; statuses and units mapped back to the
// names of the sender's configuration (ReverseCodes), values read at its precision. No "aid": a reading sent without one is
// sent under the hash of its device id again.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compressed_texts.h"
#include "compressor_config.h"
#include "reading.h"
#include "reverse_codes.h"

namespace vextil {

class ReadingWriter {
 public:
  // nullptr with a message when the library refuses the configuration.
  static std::unique_ptr<ReadingWriter> create(const CompressorConfig& config, std::string& error);
  ~ReadingWriter();
  ReadingWriter(const ReadingWriter&) = delete;
  ReadingWriter& operator=(const ReadingWriter&) = delete;

  // Appends the reading of one result object and a line break. object must be followed by at
  // least 64 readable bytes (it is parsed in place). false, with nothing appended, for an error
  // object or one that holds no reading (no "id", "s" or "t_raw").
  bool append(std::string_view object, std::string& out);

  // Notes on statuses and units that did not map back to one name, each once (ReverseCodes).
  std::vector<std::string> take_notes() { return codes_.take_notes(); }

 private:
  ReadingWriter(uint64_t compressor, const CompressorConfig& config);

  uint64_t compressor_;
  uint32_t precision_;
  CompressedTexts texts_;
  ReverseCodes codes_;
  simdjson::dom::parser parser_;
  Reading reading_;
};

// The value a sender compressing at `precision` sent, from the number the library's receiving
// call gives for it (always the integer on the wire divided by 10000): that integer divided by
// 10^precision, as the nearest double. Where the received double stands for several integers
// (beyond about 2^50, which only high precisions reach) the roundest of them is taken, so a
// short decimal input comes back as it was written. 0 for 0 and for what is no number.
double sent_value(double received, uint32_t precision);

// The reading a result object holds, with statuses and units as they arrived (codes); false
// when it is an error object or holds no reading. object must be followed by 64 readable bytes.
bool read_result_object(simdjson::dom::parser& parser, std::string_view object, Reading& out);

}  // namespace vextil
