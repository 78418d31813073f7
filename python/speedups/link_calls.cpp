/*
 * Python calls that wrap the link library's counter, pending refreshes, chains and limiter around
 * one state held in a capsule. Sending goes through link_wrap, which numbers a frame and notes it
 * as sent, and link_forced, which consults the refreshes that link_ask recorded. Receiving starts
 * with link_admit, which returns a verdict on a datagram; link_settle then takes the same datagram
 * again with the outcome, so that the chains learn whether the frame was applied. Both parse it
 * afresh through judge(), as does link_refresh, and nothing parsed is kept between calls.
 */
#include "link_calls.h"

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>

#include "carriage.h"
#include "refresh.h"
#include "template_chains.h"

namespace vextil_speedups {
namespace {

namespace link = vextil::link;

// PyCapsule_GetPointer compares this name, so a capsule of another kind is refused with an
// exception. The capsule keeps the pointer without copying the text, which therefore has to
// outlive it.
constexpr const char* kCapsule = "vextil.link";

// One end of a link: a sender uses the counter and the pending refreshes, a receiver the
// chains and the limiter. The binding's peer is one sender, so chains use sender 0.
struct LinkState {
  link::SequenceCounter sequences;
  link::PendingRefreshes pending;
  link::TemplateChains chains;
  link::RefreshLimiter limiter{std::chrono::milliseconds(50), 2000};
};

void free_state(PyObject* capsule) {
  delete static_cast<LinkState*>(PyCapsule_GetPointer(capsule, kCapsule));
}

LinkState* state_of(PyObject* o) {
  return static_cast<LinkState*>(PyCapsule_GetPointer(o, kCapsule));
}

// The view borrows the object's buffer, so it holds only while the caller keeps the bytes object
// alive.
bool bytes_of(PyObject* o, std::string_view& v) {
  if (!PyBytes_CheckExact(o)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes");
    return false;
  }
  v = {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
  return true;
}

PyObject* bytes_value(std::string_view s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The state and the bytes of a call (state, bytes, ...) of `count` arguments; null with a
// TypeError naming `usage` otherwise.
LinkState* state_and_bytes(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t count,
                           std::string_view& bytes, const char* usage) {
  LinkState* s = nargs == count ? state_of(args[0]) : nullptr;
  if (s == nullptr || !bytes_of(args[1], bytes)) {
    // A wrong argument count sets no exception by itself, whereas a bad capsule or a non-bytes
    // value already has; the check keeps that more precise error.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "expected %s", usage);
    return nullptr;
  }
  return s;
}

// The facts of a carried frame (its tag already taken off), for the chains.
struct Judged {
  std::optional<link::Carried> carried;
  std::optional<link::FrameHeader> header;
  link::FrameFacts facts;
};

// Splits first, since the header is read from the frame without its sequence number. Without a
// header the facts keep their defaults, so callers test header before they use them.
Judged judge(std::string_view bytes) {
  Judged j;
  j.carried = link::split_datagram(bytes);
  if (!j.carried) return j;
  j.header = link::read_frame_header(j.carried->frame);
  if (j.header) {
    j.facts = {0, j.header->aid, j.header->tid, j.header->full(), j.header->timestamp,
               j.carried->sequence};
  }
  return j;
}

uint64_t now_micros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

PyObject* link_new(PyObject*, PyObject*) {
  auto* state = new LinkState();
  PyObject* capsule = PyCapsule_New(state, kCapsule, free_state);
  // No capsule exists to run free_state, so the state is released here; after success the capsule
  // owns it.
  if (capsule == nullptr) delete state;
  return capsule;
}

PyObject* link_wrap(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  std::string_view frame;
  LinkState* s = state_and_bytes(args, nargs, 2, frame, "(state, frame)");
  if (s == nullptr) return nullptr;
  // A frame whose header can't be read takes no number from the counter and leaves pending
  // untouched, but still goes out with sequence 0 appended.
  uint16_t sequence = 0;
  if (const auto h = link::read_frame_header(frame)) {
    sequence = s->sequences.next(h->aid, h->tid);
    s->pending.sent(h->aid, h->tid, h->full());
  }
  std::string datagram(frame);
  link::append_sequence(datagram, sequence);
  return bytes_value(datagram);
}

PyObject* link_forced(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  LinkState* s = nargs == 2 ? state_of(args[0]) : nullptr;
  if (s == nullptr || !PyList_CheckExact(args[1])) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected (state, list of aids)");
    return nullptr;
  }
  const Py_ssize_t n = PyList_GET_SIZE(args[1]);
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  // One set serves the whole list, so force() sees the same set for each item of the batch.
  std::unordered_set<uint32_t> batch;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned long aid = PyLong_AsUnsignedLong(PyList_GET_ITEM(args[1], i));
    if (PyErr_Occurred()) {
      // The slots not yet filled are null, which the list's deallocation accepts.
      Py_DECREF(out);
      return nullptr;
    }
    // With nothing pending, force() is skipped and the answer is False: aids [7, 9] give [False,
    // False]. The conversion above still runs, so a bad aid raises either way.
    const bool force = !s->pending.empty() && s->pending.force(static_cast<uint32_t>(aid), batch);
    // PyList_SET_ITEM steals a reference, hence the new one taken on the shared bool.
    PyList_SET_ITEM(out, i, Py_NewRef(force ? Py_True : Py_False));
  }
  return out;
}

PyObject* link_ask(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  LinkState* s = nargs == 3 ? state_of(args[0]) : nullptr;
  if (s == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected (state, aid, tid)");
    return nullptr;
  }
  const unsigned long aid = PyLong_AsUnsignedLong(args[1]);
  const unsigned long tid = PyLong_AsUnsignedLong(args[2]);
  if (PyErr_Occurred()) return nullptr;
  s->pending.ask(static_cast<uint32_t>(aid), static_cast<uint8_t>(tid),
                 std::chrono::steady_clock::now());
  Py_RETURN_NONE;
}

PyObject* link_admit(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  std::string_view bytes;
  LinkState* s = state_and_bytes(args, nargs, 2, bytes, "(state, datagram)");
  if (s == nullptr) return nullptr;
  const Judged j = judge(bytes);
  if (!j.carried) return Py_BuildValue("(iOs)", 5, Py_None, "");
  PyObject* frame = bytes_value(j.carried->frame);
  if (frame == nullptr) return nullptr;
  // Stays 4 unless the header is readable and marks a data frame; the chains are not consulted for
  // other frames.
  int verdict = 4;
  std::string why;
  if (j.header && j.header->data()) {
    switch (s->chains.admit(j.facts, &why)) {
      case link::Verdict::kApply: verdict = 0; break;
      case link::Verdict::kRepeat: verdict = 1; break;
      case link::Verdict::kLate: verdict = 2; break;
      case link::Verdict::kOutOfStep: verdict = 3; break;
    }
  }
  // N hands the frame's reference over to the tuple, so it isn't released here.
  return Py_BuildValue("(iNs#)", verdict, frame, why.data(), static_cast<Py_ssize_t>(why.size()));
}

PyObject* link_settle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  std::string_view bytes;
  LinkState* s = state_and_bytes(args, nargs, 3, bytes, "(state, datagram, applied)");
  if (s == nullptr) return nullptr;
  // Any Python object is accepted by its truth value; -1 means that the test itself raised.
  const int applied = PyObject_IsTrue(args[2]);
  if (applied < 0) return nullptr;
  const Judged j = judge(bytes);
  // The same condition as in link_admit, so only frames that the chains were asked about are
  // reported back to them.
  if (j.header && j.header->data()) {
    if (applied == 1) {
      s->chains.applied(j.facts);
    } else {
      s->chains.failed(j.facts);
    }
  }
  Py_RETURN_NONE;
}

PyObject* link_refresh(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  std::string_view bytes;
  LinkState* s = state_and_bytes(args, nargs, 2, bytes, "(state, datagram)");
  if (s == nullptr) return nullptr;
  const Judged j = judge(bytes);
  // The header test comes first, so the limiter is never asked with default facts. It is timed by
  // the steady clock, which wall-clock changes don't disturb, while the nonce is wall-clock
  // microseconds.
  if (!j.header || !s->limiter.allow(0, j.facts.aid, j.facts.tid, std::chrono::steady_clock::now())) {
    Py_RETURN_NONE;
  }
  return bytes_value(link::encode_refresh({j.facts.aid, j.facts.tid, now_micros()}));
}

PyObject* link_read_refresh(PyObject*, PyObject* arg) {
  std::string_view bytes;
  if (!bytes_of(arg, bytes)) return nullptr;
  const auto r = link::decode_refresh(bytes);
  // Bytes that don't decode give None, while an argument that isn't bytes raises TypeError.
  if (!r) Py_RETURN_NONE;
  // The casts match the k and K formats, which read an unsigned long and an unsigned long long
  // from the variable arguments.
  return Py_BuildValue("(kkK)", static_cast<unsigned long>(r->aid),
                       static_cast<unsigned long>(r->tid),
                       static_cast<unsigned long long>(r->nonce));
}

}  // namespace vextil_speedups
