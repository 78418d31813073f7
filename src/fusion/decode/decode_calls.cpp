#include "fusion/decode/decode_calls.h"

#include <cstring>
#include <mutex>

#include "codec/base64.h"
#include "codec/command_byte.h"
#include "codec/compact_json_object.h"
#include "codec/json_text.h"
#include "codec/utf8.h"
#include "compress/line_decomposer.h"
#include "fusion/decode/decompress_request.h"
#include "fusion/decode/line_to_json.h"
#include "fusion/decode/readings_plan.h"
#include "fusion/decode/template_decoder.h"
#include "fusion/error_texts.h"
#include "registry/registry_cache.h"
#include "registry/registry_file.h"

namespace qv::fusion {
namespace {

// Buffers of the calling thread, reused from call to call.
struct Scratch {
  codec::JsonReader reader;  // the request document
  std::string frame;         // the decoded packet_b64
  compress::DecomposedLine full_line;
  std::string rebuilt;       // the line rebuilt from a HEART or DIFF body
  codec::CompactJsonObject result;
  LineToJsonScratch readings;
};

// Not inlined: a shared library reaches thread-local data through a runtime call, paid here
// once per call rather than at every use.
[[gnu::noinline]] Scratch& thread_scratch() {
  thread_local Scratch s;
  return s;
}

template <size_t N>
char* put(char* dst, const char (&text)[N]) {
  std::memcpy(dst, text, N - 1);
  return dst + N - 1;
}

// The text of the "__packet_meta__" member with its leading comma, written as one run: fixed
// keys in byte order and five integers.
constexpr std::string_view kMetaFixed =
    ",\"__packet_meta__\":{\"base_cmd\":,\"cmd\":,\"crc16_ok\":false,\"secure\":false,"
    "\"source_aid\":,\"tid\":,\"timestamp_raw\":}";
constexpr size_t kMetaBound = kMetaFixed.size() + 5 * codec::kJsonUintBound;

void add_packet_meta(const ReceivedFrame& f, codec::CompactJsonObject& out) {
  char* const start = out.reserve_run(kMetaBound);
  char* dst = put(start, ",\"__packet_meta__\":{\"base_cmd\":");
  dst = codec::write_json_uint(dst, f.base_command);
  dst = codec::write_json_uint(put(dst, ",\"cmd\":"), f.command);
  dst = f.crc16_ok ? put(dst, ",\"crc16_ok\":true") : put(dst, ",\"crc16_ok\":false");
  dst = f.secure ? put(dst, ",\"secure\":true") : put(dst, ",\"secure\":false");
  dst = codec::write_json_uint(put(dst, ",\"source_aid\":"), f.source_aid);
  dst = codec::write_json_uint(put(dst, ",\"tid\":"), f.tid);
  dst = codec::write_json_uint(put(dst, ",\"timestamp_raw\":"), f.timestamp);
  *dst++ = '}';
  out.add_run("__packet_meta__", dst);
}

// The Template's readings plan: the one kept beside it, or one worked out now and kept. Only
// this road keeps data beside a registry's Templates, so what is kept there is a plan.
const ReadingsPlan& readings_plan(AppliedTemplate& t, uint32_t aid, uint32_t tid) {
  const auto* kept = static_cast<const ReadingsPlan*>(t.derived);
  if (kept != nullptr && (!kept->planned() || kept->slot_count() == t.values->size())) {
    return *kept;
  }
  if (t.signature == nullptr) t.signature = t.agent->find_signature(tid);  // kept: it exists
  auto plan = ReadingsPlan::make(aid, tid, *t.signature, t.values->size());
  const ReadingsPlan& made = *plan;
  t.agent->set_derived(tid, std::move(plan));
  return made;
}

}  // namespace

bool fusion_decompress_json(std::string_view request, std::string& out, ReceiveRoad road) {
  Scratch& s = thread_scratch();
  const bool planned = road == ReceiveRoad::kPlanned;
  std::optional<FusionDecompressReq> req;
  if (planned) req = read_plain_decompress_request(request, s.frame);  // decodes the frame
  if (!req) {
    req = read_fusion_decompress_request(request, s.reader);
    if (!req) {
      out.assign(texts::kInvalidJson);
      return true;
    }
    if (!codec::base64_decode_into(req->packet_b64, s.frame)) {
      out.assign(texts::kInvalidPacketB64);
      return true;
    }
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
  s.result.clear();
  if (!f.crc16_ok) {
    add_packet_meta(f, s.result);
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
      compress::DecomposedLine& d = s.full_line;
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
      auto applied = apply_fusion_body(context->registry, f.source_aid, f.base_command, f.tid,
                                       f.body, /*need_signature=*/!planned);
      if (!applied) {
        out.assign(texts::kReceiveApplyFailed);
        return true;
      }
      if (planned) {
        // A plan is planned only for a signature that rebuilds with these values, so the
        // rebuild it replaces would not have failed.
        const ReadingsPlan::Frame frame{f.command,    f.base_command, f.secure, f.source_aid,
                                        f.tid,        f.timestamp,    f.token};
        const ReadingsPlan& plan = readings_plan(*applied, f.source_aid, f.tid);
        if (plan.write_object(frame, *applied->values, out)) {
          if (f.base_command == codec::CMD_DATA_DIFF) {
            registry::save_agent_templates(context->registry, f.source_aid, root);
          }
          return true;
        }
      }
      if (applied->signature == nullptr) {
        applied->signature = applied->agent->find_signature(f.tid);  // derived data: it exists
      }
      if (!rebuild_line(*applied->signature, f.token, *applied->values, s.rebuilt)) {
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

  add_packet_meta(f, s.result);  // "__packet_meta__" sorts before every key of the readings
  add_line_readings(line, s.result, s.readings);
  out.clear();
  s.result.append_to(out);
  return true;
}

}  // namespace qv::fusion
