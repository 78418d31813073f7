#include "fusion/decode/decode_calls.h"

#include <mutex>

#include "codec/base64.h"
#include "codec/command_byte.h"
#include "codec/compact_json_object.h"
#include "codec/utf8.h"
#include "compress/line_decomposer.h"
#include "fusion/decode/decompress_request.h"
#include "fusion/decode/line_to_json.h"
#include "fusion/decode/template_decoder.h"
#include "fusion/error_texts.h"
#include "registry/registry_cache.h"
#include "registry/registry_file.h"

namespace qv::fusion {
namespace {

// Buffers of the calling thread, reused from call to call.
struct Scratch {
  std::string frame;    // the decoded packet_b64
  std::string rebuilt;  // the line rebuilt from a HEART or DIFF body
  codec::CompactJsonObject meta;
  codec::CompactJsonObject result;
};

Scratch& thread_scratch() {
  thread_local Scratch s;
  return s;
}

void fill_packet_meta(const ReceivedFrame& f, codec::CompactJsonObject& meta) {
  meta.clear();
  meta.add_uint("base_cmd", f.base_command);
  meta.add_uint("cmd", f.command);
  meta.add_bool("crc16_ok", f.crc16_ok);
  meta.add_bool("secure", f.secure);
  meta.add_uint("source_aid", f.source_aid);
  meta.add_uint("tid", f.tid);
  meta.add_uint("timestamp_raw", f.timestamp);
}

}  // namespace

bool fusion_decompress_json(std::string_view request, std::string& out) {
  const auto req = read_fusion_decompress_request(request);
  if (!req) {
    out.assign(texts::kInvalidJson);
    return true;
  }
  Scratch& s = thread_scratch();
  if (!codec::base64_decode_into(req->packet_b64, s.frame)) {
    out.assign(texts::kInvalidPacketB64);
    return true;
  }
  const FrameRead read = read_packet_frame(s.frame);
  if (read.status == FrameReadStatus::kTooShort) {
    out.assign(texts::kPacketTooShort);
    return true;
  }
  if (read.status == FrameReadStatus::kIncompleteHeader) {
    out.assign(texts::kIncompleteHeader);
    return true;
  }
  const ReceivedFrame& f = read.frame;
  fill_packet_meta(f, s.meta);
  s.result.clear();
  if (!f.crc16_ok) {
    s.result.add_object("__packet_meta__", s.meta);
    s.result.add_string("error", texts::kCrcMismatch);
    out.clear();
    s.result.append_to(out);
    return true;
  }

  const auto context = registry::acquire_registry_context(req->ctx_id);
  const auto root = registry::usable_registry_root(req->registry_root);
  std::string_view line;
  switch (f.base_command) {
    case codec::CMD_DATA_FULL: {
      line = full_body_text(f.body);
      compress::DecomposedLine& d = compress::thread_scratch_line();
      if (compress::decompose_compact_text(line, d)) {
        std::lock_guard<std::mutex> lock(context->mu);
        registry::load_agent_templates(context->registry, f.source_aid, root);
        learn_decomposed_line(context->registry, f.source_aid, f.tid, d);
        registry::save_agent_templates(context->registry, f.source_aid, root);
      }
      break;
    }
    case codec::CMD_DATA_HEART:
    case codec::CMD_DATA_DIFF: {
      std::lock_guard<std::mutex> lock(context->mu);
      registry::load_agent_templates(context->registry, f.source_aid, root);
      if (!decode_fusion_body_into(context->registry, f.source_aid, f.base_command, f.tid, f.token,
                                   f.body, s.rebuilt)) {
        out.assign(texts::kReceiveApplyFailed);
        return true;
      }
      if (f.base_command == codec::CMD_DATA_DIFF) {
        registry::save_agent_templates(context->registry, f.source_aid, root);
      }
      line = codec::is_valid_utf8(s.rebuilt) ? std::string_view(s.rebuilt) : std::string_view();
      break;
    }
    default:
      out.assign(texts::kUnknownCommand);
      return true;
  }

  line_to_json(line, s.result);
  s.result.add_object("__packet_meta__", s.meta);
  out.clear();
  s.result.append_to(out);
  return true;
}

}  // namespace qv::fusion
