// vextil inspect: frames in, a human-readable account of each out.
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "cli.h"
#include "commands.h"
#include "frame_stream.h"
#include "frame_view.h"
#include "sender.h"
#include "text_format.h"

namespace vextil {
namespace {

constexpr const char* kHelp = R"(usage: vextil inspect [options] [FRAMES]

Reads frames from FRAMES (standard input when it is absent or "-"; length-prefixed binary or
one Base64 frame per line, the first byte tells which) and prints each frame's header, body
kind and checks: command, addresses (the sender's agent id), template id, timestamp, the
CRC-8 of the body and the CRC-16 trailer; a FULL frame's line and template, a DIFF frame's
changed value slots. A DIFF frame's mask length depends on its template: it is taken from the
FULL frame of that template when one came earlier in the input, and guessed otherwise.

options:
  --base64    the input is Base64 lines (do not guess)
  --binary    the input is length-prefixed binary (do not guess)
  --hex       also print each frame's bytes in hexadecimal

A FULL frame's line is shown as text, with a backslash doubled and every byte that is not
printable text (NUL, control bytes, broken UTF-8) written \xNN.

exit status: 0 every frame is sound, 1 a frame is damaged or cannot be read, 2 bad options or
more than one FRAMES.
)";

// Splits ms into whole seconds for gmtime_r() and a remainder for the fraction: 1709251200123
// gives 2024-03-01 00:00:00.123 UTC. "?" is returned when the date cannot be converted or does not
// fit buf.
std::string utc_text(uint64_t ms) {
  const auto seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  char buf[64];
  if (gmtime_r(&seconds, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return "?";
  }
  char ms_text[8];
  std::snprintf(ms_text, sizeof ms_text, ".%03u", static_cast<unsigned>(ms % 1000));
  return std::string(buf) + ms_text + " UTC";
}

// digits is a minimum width padded with zeros: 2 for a CRC-8, 4 for a CRC-16. buf has room for 7
// digits, enough for both.
std::string hex2(unsigned v, int digits) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

// Rows of 16 bytes, each led by its offset within the frame: 40 bytes give rows 0000, 0010 and
// 0020, the last with 8 bytes, since substr() stops at the end.
void print_hex(std::string_view frame) {
  for (size_t at = 0; at < frame.size(); at += 16) {
    std::printf("  %04zX  %s\n", at, hex_bytes(frame.substr(at, 16)).c_str());
  }
}

// Carries what one frame leaves behind for later ones: the slot counts a DIFF needs and the
// totals. Frames must therefore be passed to print() in input order.
class Inspector {
 public:
  // Prints the account of one frame; false when it is damaged or unreadable.
  bool print(uint64_t index, uint64_t offset, std::string_view frame, bool hex);
  // For input the reader could not turn into a frame: it counts as a frame and as damaged, but
  // adds no bytes and no kind.
  void count_unreadable() {
    ++frames_;
    ++damaged_;
  }
  void print_totals() const;

 private:
  std::unordered_map<uint64_t, uint32_t> slots_;  // (aid, tid) -> value slots, from FULL frames
  // kinds_ is indexed by the value of FrameKind, and print_totals() labels the entries FULL, DIFF,
  // HEART, other in that order, so the enumerators must keep matching it.
  uint64_t frames_ = 0, bytes_ = 0, damaged_ = 0, kinds_[4] = {0, 0, 0, 0};
};

// Only a header that cannot be taken apart ends the account early, before any kind is counted; a
// failed checksum is reported and the rest is still printed, so as much of a damaged frame is
// shown as can be.
bool Inspector::print(uint64_t index, uint64_t offset, std::string_view frame, bool hex) {
  ++frames_;
  bytes_ += frame.size();
  std::printf("frame %llu: %zu bytes at offset %llu\n", static_cast<unsigned long long>(index),
              frame.size(), static_cast<unsigned long long>(offset));
  std::string error;
  const auto v = view_frame(frame, error);
  if (!v) {
    std::printf("  unreadable  %s\n", error.c_str());
    if (hex) print_hex(frame);
    ++damaged_;
    return false;
  }
  const FrameKind kind = frame_kind(frame);
  ++kinds_[static_cast<int>(kind)];
  std::printf("  command    %u %s%s\n", v->command,
              kind == FrameKind::kOther ? "(not a data frame)" : frame_kind_name(kind),
              v->secure ? ", secure form" : "");
  if (v->addresses.size() == 1) {
    std::printf("  agent      %u\n", v->addresses[0]);
  } else {
    std::string list;
    for (const uint32_t a : v->addresses) list += (list.empty() ? "" : ", ") + std::to_string(a);
    std::printf("  addresses  %s%s\n", list.empty() ? "none" : list.c_str(),
                v->addresses.empty() ? "" : " (the last is the sender's agent id)");
  }
  std::printf("  tid        %u\n", v->tid);
  std::printf("  timestamp  %llu (%s)\n", static_cast<unsigned long long>(v->timestamp),
              utc_text(v->timestamp).c_str());
  const bool body_ok = v->body_check == v->body_check_computed;
  const bool trailer_ok = v->trailer == v->trailer_computed;
  std::printf(
      "  body       %zu bytes, CRC-8 %s %s\n", v->body.size(), hex2(v->body_check, 2).c_str(),
      body_ok ? "ok" : ("DAMAGED (computed " + hex2(v->body_check_computed, 2) + ")").c_str());
  std::printf(
      "  trailer    CRC-16 %s %s\n", hex2(v->trailer, 4).c_str(),
      trailer_ok ? "ok" : ("DAMAGED (computed " + hex2(v->trailer_computed, 4) + ")").c_str());

  // The template id fills the low 8 bits and the agent id the bits above, so each pair has its own
  // key: agent 3 with tid 5 gives 3 * 256 + 5 = 773. Without addresses the agent counts as 0.
  const uint32_t aid = v->addresses.empty() ? 0 : v->addresses.back();
  const uint64_t key = (uint64_t{aid} << 8) | v->tid;
  if (kind == FrameKind::kFull) {
    std::printf("  line       %s\n", escaped_text(v->body).c_str());
    if (const auto n = value_slot_count(v->body)) {
      // A later FULL of the same template overwrites the count, so a DIFF is read with the latest
      // one before it.
      slots_[key] = *n;
      std::printf("  template   %s  (%u value slots)\n",
                  escaped_text(readable_signature(v->body)).c_str(), *n);
    } else {
      std::printf("  template   none: the line does not decompose\n");
    }
  } else if (kind == FrameKind::kHeart) {
    std::printf("  values     unchanged since the last frame of this template%s\n",
                v->body.empty() ? "" : " (but the body is not empty)");
  } else if (kind == FrameKind::kDiff) {
    std::optional<std::vector<SlotChange>> changes;
    std::string how;
    size_t mask = 0;
    if (const auto it = slots_.find(key); it != slots_.end()) {
      // One mask bit per slot, rounded up to bytes: 10 slots give (10 + 7) / 8 = 2. The cap is the
      // longest mask read_diff_body() takes.
      mask = std::min<size_t>(16, (it->second + 7) / 8);
      changes = read_diff_body(v->body, mask);
      how = "template of " + std::to_string(it->second) + " value slots";
    } else {
      // The shortest mask that reads exactly wins, which need not be the length the sender used.
      // The step runs once more after the hit, and after 16 failures mask is 17, so the decrement
      // below restores the length last tried.
      for (mask = 1; mask <= 16 && !changes; ++mask) changes = read_diff_body(v->body, mask);
      --mask;
      how = "mask length guessed: no FULL frame of this template came earlier";
    }
    if (!changes) {
      std::printf("  changes    cannot be read with a mask of %zu bytes (%s)\n", mask, how.c_str());
    } else {
      std::printf("  changes    mask %s (%s)\n", hex_bytes(v->body.substr(0, mask)).c_str(),
                  how.c_str());
      for (const SlotChange& c : *changes) {
        std::printf("             slot %u = %s\n", c.slot, json_quoted(c.value).c_str());
      }
    }
  }
  if (hex) print_hex(frame);
  // A frame that is not FULL, DIFF or HEART counts as damaged even when both checks match.
  const bool sound = body_ok && trailer_ok && kind != FrameKind::kOther;
  if (!sound) ++damaged_;
  return sound;
}

void Inspector::print_totals() const {
  std::printf("%s frames, %s: FULL %s, DIFF %s, HEART %s, other %s; %s damaged or unreadable\n",
              format_count(frames_).c_str(), format_bytes(bytes_).c_str(),
              format_count(kinds_[0]).c_str(), format_count(kinds_[1]).c_str(),
              format_count(kinds_[2]).c_str(), format_count(kinds_[3]).c_str(),
              format_count(damaged_).c_str());
}

}  // namespace

int inspect_command(int argc, char** argv) {
  Args args;
  std::string error;
  if (!args.parse(argc, argv, {{"base64", 0, false}, {"binary", 0, false}, {"hex", 0, false}},
                  error)) {
    report("inspect", error + " (see vextil inspect --help)");
    return kExitUsage;
  }
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (args.has("base64") && args.has("binary")) {
    report("inspect", "give --base64 or --binary, not both");
    return kExitUsage;
  }
  if (args.positional().size() > 1) {
    report("inspect", "give one FRAMES file at most (see vextil inspect --help)");
    return kExitUsage;
  }
  std::string in_name;
  std::FILE* in = open_input(args.positional(), in_name, error);
  if (in == nullptr) {
    report("inspect", error);
    return kExitFailure;
  }
  const FrameFormat format = args.has("base64")   ? FrameFormat::kBase64
                             : args.has("binary") ? FrameFormat::kBinary
                                                  : FrameFormat::kAuto;
  FrameReader reader(in, format);
  Inspector inspector;
  bool ok = true;
  uint64_t unreadable = 0;
  for (bool first = true;; first = false) {
    const auto status = reader.next();
    if (status == FrameReader::Status::kEnd) break;
    if (!first) std::printf("\n");
    if (status == FrameReader::Status::kError) {
      std::printf("%s\n", reader.error().c_str());
      inspector.count_unreadable();
      // Each error is printed in its place among the frames, but only the first 10 are reported as
      // well; with 13, the closing report says 3 more.
      if (++unreadable <= 10) report("inspect", reader.error());
      ok = false;
      // A binary stream has no line breaks to find the next frame by, so reading stops; Base64
      // goes on with the next line. The reader is asked because kAuto is settled only from the
      // input.
      if (reader.format() == FrameFormat::kBinary) break;
      continue;
    }
    if (!inspector.print(reader.index(), reader.offset(), reader.frame(), args.has("hex")))
      ok = false;
  }
  if (unreadable > 10) report("inspect", "... and " + format_count(unreadable - 10) + " more");
  std::printf("\n");
  inspector.print_totals();
  if (in != stdin) std::fclose(in);
  return ok ? kExitOk : kExitFailure;
}

}  // namespace vextil
