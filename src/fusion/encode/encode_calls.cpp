#include "fusion/encode/encode_calls.h"

#include <mutex>

#include "codec/json_record.h"
#include "codec/packet_frame.h"
#include "compress/line_decomposer.h"
#include "fusion/encode/fusion_body.h"
#include "fusion/encode/run_request.h"
#include "fusion/encode/template_encoder.h"
#include "fusion/error_texts.h"
#include "registry/registry_cache.h"
#include "registry/registry_file.h"

namespace qv::fusion {
namespace {

// Buffers of the calling thread, reused from call to call.
struct Scratch {
  codec::JsonReader reader;  // the request document
  compress::DecomposedLine line;
  FusionBody body;
};

// Not inlined: a shared library reaches thread-local data through a runtime call, paid here
// once per call rather than at every use.
[[gnu::noinline]] Scratch& thread_scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

bool fusion_run_json(std::string_view request, std::string& out) {
  Scratch& s = thread_scratch();
  auto req = read_plain_run_request(request);
  if (!req) req = read_fusion_run_request(request, s.reader);
  if (!req) {
    out.assign(texts::kInvalidJson);
    return true;
  }
  compress::DecomposedLine& line = s.line;
  if (!compress::decompose_compact_text(req->raw_input, line)) {
    out.assign(texts::kAutoDecomposeFailed);
    return true;
  }
  const uint32_t aid = req->src_aid ? *req->src_aid : aid_from_line_prefix(req->raw_input);
  const bool force = strategy_forces_full(req->strategy);
  const auto root = registry::usable_registry_root(req->registry_root);

  const auto context = registry::acquire_registry_context(req->ctx_id);
  FusionBody& body = s.body;
  bool encoded = false;
  {
    std::lock_guard<std::mutex> lock(context->mu);
    registry::load_agent_templates(context->registry, aid, root);
    encoded = encode_fusion_body_into(context->registry, aid, force, line.signature, line.slots,
                                      body);
    if (encoded && body.tid() > 255) {  // no frame can carry it: not kept (see pipeline_batch)
      if ((body.flags() & kFlagNewTemplate) != 0) {
        context->registry.get_agent_templates(aid).forget_added_template(body.tid());
      }
      return false;
    }
    if (encoded && (body.flags() & (kFlagNewTemplate | kFlagValuesUpdated)) != 0) {
      registry::save_agent_templates(context->registry, aid, root);
    }
  }
  if (!encoded) return false;

  const std::string_view frame_body =
      (body.flags() & kFlagFull) != 0 ? req->raw_input : body.payload();
  out.clear();
  return codec::build_packet_frame_into(body.command(), aid, body.tid(), line.token, frame_body,
                                        out);
}

}  // namespace qv::fusion
