// The rivals: what a gateway and a collector would use instead of this library. Sending paths
// write every reading's message into one buffer, one after the other, as a sender hands them
// out; receiving paths rebuild each message into one reading record (a vextil::Reading: the
// values, not just a parse) that the check compares with what was sent.
#include <zstd.h>

#include <cstring>

#include "json_record.h"
#include "msgpack_record.h"
#include "path.h"
#include "record_check.h"
#include "senml_record.h"
#include "workload.h"
#include "zstd_dictionary.h"

namespace compare {

// What the rival paths share, made once: the dictionaries and each reading's messages.
struct RivalData {
  // Held by reference, so the workload must outlive this struct. Index i means the same reading in
  // w.readings and in each vector below, and the checks depend on that order.
  const Workload& w;
  std::vector<std::string> msgpack, json_lines, senml;  // each reading's message
  std::vector<std::string> msgpack_zstd, json_zstd;     // each compressed on its own
  // Trained on the first plain messages, then used for the compressed ones: a message in
  // msgpack_zstd or json_zstd can only be read back with the dictionary it was made with.
  ZstdDictionary msgpack_dictionary, json_dictionary;
};

namespace {

// The receiving paths report this sum as their wire bytes, and MsgpackEncode takes it as the
// capacity of its output buffer.
uint64_t total_size(const std::vector<std::string>& v) {
  uint64_t n = 0;
  for (const std::string& s : v) n += s.size();
  return n;
}

// Counts from 1 for the reader of the message: index 0 gives "reading 1: ".
std::string where(size_t i) { return "reading " + std::to_string(i + 1) + ": "; }

// A sending rival: encode(i) appends reading i's message to out_ at at_.
class RivalSender : public Path {
 public:
  // capacity has to cover the messages of all readings laid end to end, because out_ is not grown
  // later and a message that does not fit makes run() fail. ends_ gets its full length here, so a
  // run only overwrites its entries.
  RivalSender(std::string id, std::string title, const RivalData& d, size_t capacity)
      : Path(std::move(id), std::move(title), Direction::kSend, false),
        d_(d),
        out_(capacity),
        ends_(d.w.readings.size()) {}

  // Starts at the front of out_ again, so a run replaces the output of the one before it. ends_[i]
  // is the offset just past message i: messages of 40, 35 and 50 bytes give 40, 75 and 125. On a
  // failure the later entries keep their old values.
  bool run() final {
    at_ = 0;
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (!encode(i)) return false;
      ends_[i] = at_;
    }
    return true;
  }

  // Encodes everything once, then cuts out_ at the stored offsets and decodes message by message.
  // It stops at the first reading that differs, and problem then names that reading.
  bool check(std::string& problem) final {
    if (!run()) {
      problem = "encoding failed";
      return false;
    }
    std::string difference;
    // The step ends_[i++] makes the end of message i the start of the next one. With ends of 40
    // and 75, the second message is the 35 bytes from offset 40.
    for (size_t i = 0, begin = 0; i < ends_.size(); begin = ends_[i++]) {
      if (!decode({out_.data() + begin, ends_[i] - begin}, record_)) {
        problem = where(i) + "the message does not decode";
        return false;
      }
      if (!same_reading(d_.w.readings[i], record_, difference)) {
        problem = where(i) + difference;
        return false;
      }
    }
    return true;
  }

  // The messages lie without gaps, so the last end is the total size. It is 0 until run() has
  // filled ends_.
  uint64_t wire_bytes() const final { return ends_.empty() ? 0 : ends_.back(); }
  uint64_t calls() const final { return ends_.size(); }

 protected:
  // An implementation writes at out_.data() + at_, uses no more than out_.size() - at_ bytes and
  // moves at_ past what it wrote. run() takes at_ as the end of the message, and false ends the
  // run.
  virtual bool encode(size_t i) = 0;
  // The receiving side's decoding, for the check.
  virtual bool decode(std::string_view msg, vextil::Reading& r) = 0;

  const RivalData& d_;
  std::vector<char> out_;
  size_t at_ = 0;

 private:
  std::vector<size_t> ends_;
  vextil::Reading record_;
};

// A receiving rival: decode(i) rebuilds message i into record_.
class RivalReceiver : public Path {
 public:
  // messages is kept by reference too, so it must live as long as the path; the classes below pass
  // vectors of d itself. messages[i] must belong to reading i, since check() pairs them by index.
  RivalReceiver(std::string id, std::string title, const RivalData& d,
                const std::vector<std::string>& messages)
      : Path(std::move(id), std::move(title), Direction::kReceive, false),
        d_(d),
        messages_(messages) {}

  // Each message is decoded over the one before it, so only the last record is left at the end.
  bool run() final {
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (!decode(messages_[i])) return false;
    }
    return true;
  }

  bool check(std::string& problem) final {
    std::string difference;
    // Set before the first decode() and cleared by the destructor of done on every way out, the
    // early returns included. If it stayed set, later timed runs of ZstdText would also parse the
    // text.
    checking_ = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{checking_};
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (!decode(messages_[i])) {
        problem = where(i) + "the message does not decode";
        return false;
      }
      if (!same_reading(d_.w.readings[i], record_, difference)) {
        problem = where(i) + difference;
        return false;
      }
    }
    return true;
  }

  // Taken from the stored messages, so unlike the sending side it does not depend on an earlier
  // run.
  uint64_t wire_bytes() const final { return total_size(messages_); }
  uint64_t calls() const final { return messages_.size(); }

 protected:
  virtual bool decode(std::string_view msg) = 0;

  const RivalData& d_;
  vextil::Reading record_;
  // True while check() runs: a path whose timed runs stop short of a record (text out) builds
  // one then, so that what it gives out is still compared with what was sent.
  bool checking_ = false;

 private:
  const std::vector<std::string>& messages_;
};

class MsgpackEncode final : public RivalSender {
 public:
  // The capacity is the exact sum of the messages packed in make_rival_data, with no slack: it
  // counts on pack_reading giving the same sizes for the same readings here.
  explicit MsgpackEncode(const RivalData& d)
      : RivalSender("msgpack", "MessagePack encode (msgpack-c)", d, total_size(d.msgpack)) {}

 private:
  bool encode(size_t i) override {
    // Packs straight into the free rest of out_, so no copy is needed afterwards. On overflow at_
    // has moved as well, but run() stops there and the next run sets it back to 0.
    PackBuffer b{out_.data() + at_, out_.size() - at_};
    pack_reading(d_.w.readings[i], b);
    at_ += b.size;
    return !b.overflow;
  }
  bool decode(std::string_view msg, vextil::Reading& r) override { return unpack_reading(msg, r); }
};

// Encodes into a scratch buffer, then compresses that message on its own with the dictionary.
class ZstdEncode final : public RivalSender {
 public:
  // kJsonText: the reading arrives as its JSON line (text in) and only the compression is
  // timed; the other two build the message from the record first.
  enum class Format { kMsgpack, kJson, kJsonText };

  // Members are initialized in the order they are declared, so dictionary_ has to stay declared
  // above cctx_ and dctx_, which are made from it. Both JSON formats use the JSON dictionary.
  ZstdEncode(const RivalData& d, Format format)
      : RivalSender(format == Format::kMsgpack ? "msgpack-zstd"
                    : format == Format::kJson  ? "json-zstd"
                                               : "text-zstd",
                    format == Format::kMsgpack ? "MessagePack + zstd-3, trained dictionary"
                    : format == Format::kJson
                        ? "JSON line + zstd-3, trained dictionary"
                        : "text rival: the JSON line as given + zstd-3, trained dictionary",
                    d, bound(d, format)),
        format_(format),
        dictionary_(format == Format::kMsgpack ? d.msgpack_dictionary : d.json_dictionary),
        cctx_(dictionary_.new_compressor()),
        dctx_(dictionary_.new_decompressor()),
        scratch_(64 * 1024 + simdjson::SIMDJSON_PADDING) {}

  // The two contexts are plain zstd pointers owned by this object, so they have to be given back
  // here.
  ~ZstdEncode() override {
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeDCtx(dctx_);
  }

 private:
  // Static because its result goes to the base constructor, before any member of this class
  // exists. The worst case is added up message by message, since each one is compressed on its own
  // and data that does not shrink can come out slightly larger than it went in.
  static size_t bound(const RivalData& d, Format format) {
    size_t n = 0;
    for (const std::string& m : format == Format::kMsgpack ? d.msgpack : d.json_lines) {
      n += ZSTD_compressBound(m.size());
    }
    return n;
  }

  // The three formats differ only in where msg comes from; the compression at the end is the same.
  // msg is just a view, so scratch_ or json_ must stay unchanged until zstd_compress returns.
  bool encode(size_t i) override {
    std::string_view msg;
    if (format_ == Format::kMsgpack) {
      PackBuffer b{scratch_.data(), scratch_.size()};
      pack_reading(d_.w.readings[i], b);
      if (b.overflow) return false;
      msg = {b.data, b.size};
    } else if (format_ == Format::kJson) {
      // append_reading_json adds to the end of the string, so without this the message would also
      // contain the earlier readings.
      json_.clear();
      vextil::append_reading_json(json_, d_.w.readings[i]);
      msg = json_;
    } else {
      msg = d_.json_lines[i];
    }
    // A size of 0 stands for failure here, as it does in compress_all; at_ then stays where it
    // was.
    const size_t n = zstd_compress(cctx_, msg, out_.data() + at_, out_.size() - at_);
    at_ += n;
    return n > 0;
  }

  // Undoes encode() with the same dictionary and reuses scratch_, which is free by then because
  // the compressed message lies in out_. The capacity passed on leaves out the padding at the end,
  // as simdjson may read that many bytes past the text.
  bool decode(std::string_view msg, vextil::Reading& r) override {
    const size_t n =
        zstd_decompress(dctx_, msg, scratch_.data(), scratch_.size() - simdjson::SIMDJSON_PADDING);
    if (n == SIZE_MAX) return false;
    return format_ == Format::kMsgpack ? unpack_reading({scratch_.data(), n}, r)
                                       : parse_reading_json(parser_, {scratch_.data(), n}, r);
  }

  Format format_;
  // Refers to a dictionary inside the RivalData, which therefore has to outlive this path.
  const ZstdDictionary& dictionary_;
  ZSTD_CCtx* cctx_;
  ZSTD_DCtx* dctx_;
  std::vector<char> scratch_;
  std::string json_;
  simdjson::dom::parser parser_;
};

class SenmlEncode final : public RivalSender {
 public:
  explicit SenmlEncode(const RivalData& d)
      : RivalSender("senml", "SenML-CBOR encode (libcbor)", d, bound(d)) {}

 private:
  // Adds up one upper bound per reading. No pack takes more than its own share, so the rest of
  // out_ is always enough for the packs still to come.
  static size_t bound(const RivalData& d) {
    size_t n = 0;
    for (const vextil::Reading& r : d.w.readings) n += senml_bound(r);
    return n;
  }
  // encode_senml returns 0 when the pack does not fit. No real pack has that size, since even the
  // array head takes a byte.
  bool encode(size_t i) override {
    const size_t n = encode_senml(
        d_.w.readings[i], reinterpret_cast<unsigned char*>(out_.data() + at_), out_.size() - at_);
    at_ += n;
    return n > 0;
  }
  bool decode(std::string_view msg, vextil::Reading& r) override { return decode_senml(msg, r); }
};

class MsgpackUnpack final : public RivalReceiver {
 public:
  explicit MsgpackUnpack(const RivalData& d)
      : RivalReceiver("unpack", "MessagePack unpack into a record", d, d.msgpack) {}

 private:
  bool decode(std::string_view msg) override { return unpack_reading(msg, record_); }
};

class ZstdMsgpackUnpack final : public RivalReceiver {
 public:
  // The decompressor comes from the dictionary that compress_all used for d.msgpack_zstd. scratch_
  // has room for 64 KiB of unpacked message and needs no padding, because simdjson does not read
  // it.
  explicit ZstdMsgpackUnpack(const RivalData& d)
      : RivalReceiver("zstd-unpack", "zstd-dict decompress + MessagePack unpack into a record", d,
                      d.msgpack_zstd),
        dctx_(d.msgpack_dictionary.new_decompressor()),
        scratch_(64 * 1024) {}
  ~ZstdMsgpackUnpack() override { ZSTD_freeDCtx(dctx_); }

 private:
  // SIZE_MAX marks a failed decompression and is tested first; otherwise unpack_reading would be
  // given a view of that length.
  bool decode(std::string_view msg) override {
    const size_t n = zstd_decompress(dctx_, msg, scratch_.data(), scratch_.size());
    return n != SIZE_MAX && unpack_reading({scratch_.data(), n}, record_);
  }
  ZSTD_DCtx* dctx_;
  std::vector<char> scratch_;
};

class ZstdJsonParse final : public RivalReceiver {
 public:
  explicit ZstdJsonParse(const RivalData& d)
      : RivalReceiver("zstd-json",
                      "zstd-dict decompress of the JSON line + simdjson DOM into a record", d,
                      d.json_zstd),
        dctx_(d.json_dictionary.new_decompressor()),
        scratch_(64 * 1024 + simdjson::SIMDJSON_PADDING) {}
  ~ZstdJsonParse() override { ZSTD_freeDCtx(dctx_); }

 private:
  // Decompresses into scratch_ without its padding, then parses there. parser_ is a member so that
  // simdjson can reuse its buffers from message to message.
  bool decode(std::string_view msg) override {
    const size_t n =
        zstd_decompress(dctx_, msg, scratch_.data(), scratch_.size() - simdjson::SIMDJSON_PADDING);
    return n != SIZE_MAX && parse_reading_json(parser_, {scratch_.data(), n}, record_);
  }
  ZSTD_DCtx* dctx_;
  std::vector<char> scratch_;
  simdjson::dom::parser parser_;
};

// The text rival of a collector whose output is JSON text: the sender kept each reading as its
// JSON line, so receiving is one decompression and the text is ready; nothing is parsed (the
// check parses it, untimed, to compare it with what was sent).
class ZstdText final : public RivalReceiver {
 public:
  explicit ZstdText(const RivalData& d)
      : RivalReceiver("zstd-text", "text rival: zstd-dict decompress of the JSON line (text out)",
                      d, d.json_zstd),
        dctx_(d.json_dictionary.new_decompressor()),
        scratch_(64 * 1024 + simdjson::SIMDJSON_PADDING) {}
  ~ZstdText() override { ZSTD_freeDCtx(dctx_); }

 private:
  // In a timed run the work ends once the text is in scratch_, where the next message overwrites
  // it, and record_ is not touched. During check() the same text is also parsed into record_,
  // because the base class compares that record after each call.
  bool decode(std::string_view msg) override {
    const size_t n =
        zstd_decompress(dctx_, msg, scratch_.data(), scratch_.size() - simdjson::SIMDJSON_PADDING);
    if (n == SIZE_MAX) return false;
    return !checking_ || parse_reading_json(parser_, {scratch_.data(), n}, record_);
  }
  ZSTD_DCtx* dctx_;
  std::vector<char> scratch_;
  simdjson::dom::parser parser_;
};

class SenmlDecode final : public RivalReceiver {
 public:
  explicit SenmlDecode(const RivalData& d)
      : RivalReceiver("senml-decode", "SenML-CBOR decode into a record (libcbor)", d, d.senml) {}

 private:
  bool decode(std::string_view msg) override { return decode_senml(msg, record_); }
};

// Each message compressed on its own, as the sending path does.
bool compress_all(const ZstdDictionary& dictionary, const std::vector<std::string>& messages,
                  std::vector<std::string>& out, std::string& error) {
  // One context serves all messages and is freed by hand on both ways out, so a new early return
  // has to free it too. out is filled in the order of messages, which keeps out[i] paired with
  // reading i.
  ZSTD_CCtx* cctx = dictionary.new_compressor();
  for (const std::string& m : messages) {
    // Made as long as the worst case and cut to the real size below. The cut matters: the
    // receiving paths take the string sizes as their wire bytes.
    std::string c(ZSTD_compressBound(m.size()), '\0');
    const size_t n = zstd_compress(cctx, m, c.data(), c.size());
    if (n == 0) {
      error = "zstd could not compress a message";
      ZSTD_freeCCtx(cctx);
      return false;
    }
    c.resize(n);
    out.push_back(std::move(c));
  }
  ZSTD_freeCCtx(cctx);
  return true;
}

}  // namespace

// Works in the order the data needs: first the plain messages of each reading, then the
// dictionaries trained on them, then the compressed copies. On failure the result is null and
// error says why. w is kept by reference and must outlive the result.
std::shared_ptr<RivalData> make_rival_data(const Workload& w, size_t dictionary_size,
                                           std::string& error) {
  // RivalData is an aggregate without a constructor, so this is C++20 parenthesized
  // initialization: w binds to the first member and the others start empty. The reference has to
  // remain the first member.
  auto d = std::make_shared<RivalData>(w);
  std::vector<char> scratch(1 << 20);
  for (const vextil::Reading& r : w.readings) {
    PackBuffer b{scratch.data(), scratch.size()};
    pack_reading(r, b);
    // Copies the message out of scratch, which encode_senml overwrites from the front a few lines
    // below.
    d->msgpack.emplace_back(b.data, b.size);
    d->json_lines.emplace_back();
    vextil::append_reading_json(d->json_lines.back(), r);
    const size_t n =
        encode_senml(r, reinterpret_cast<unsigned char*>(scratch.data()), scratch.size());
    // One test covers both encoders. What was already stored for this reading goes away with d.
    if (b.overflow || n == 0) {
      error = "a reading does not fit the rivals' 1 MiB scratch buffer";
      return nullptr;
    }
    d->senml.emplace_back(scratch.data(), n);
  }
  // Both dictionaries learn from the same readings, the first train of them. The count must not
  // exceed the number of readings, or the iterators below would run past the end.
  const size_t train = w.training_count();
  const std::vector<std::string> msgpack_samples(d->msgpack.begin(), d->msgpack.begin() + train);
  const std::vector<std::string> json_samples(d->json_lines.begin(), d->json_lines.begin() + train);
  // The || chain keeps the order and stops at the first step that fails: a dictionary has to be
  // trained before compress_all takes a compressor from it.
  if (!d->msgpack_dictionary.train(msgpack_samples, dictionary_size, error) ||
      !d->json_dictionary.train(json_samples, dictionary_size, error) ||
      !compress_all(d->msgpack_dictionary, d->msgpack, d->msgpack_zstd, error) ||
      !compress_all(d->json_dictionary, d->json_lines, d->json_zstd, error)) {
    return nullptr;
  }
  return d;
}

size_t rival_dictionary_size(const RivalData& d, bool json) {
  return json ? d.json_dictionary.size() : d.msgpack_dictionary.size();
}

// Adds the paths of one direction to the end of out. They keep a plain reference to *d and no
// share of the pointer, so the caller must hold d for as long as the paths are used.
void add_rival_paths(const std::shared_ptr<RivalData>& d, Direction direction, Paths& out) {
  if (direction == Direction::kSend) {
    out.push_back(std::make_unique<MsgpackEncode>(*d));
    out.push_back(std::make_unique<ZstdEncode>(*d, ZstdEncode::Format::kMsgpack));
    out.push_back(std::make_unique<ZstdEncode>(*d, ZstdEncode::Format::kJson));
    out.push_back(std::make_unique<ZstdEncode>(*d, ZstdEncode::Format::kJsonText));
    out.push_back(std::make_unique<SenmlEncode>(*d));
  } else {
    // The receivers do not need a sending path to have run: their messages were made in
    // make_rival_data.
    out.push_back(std::make_unique<MsgpackUnpack>(*d));
    out.push_back(std::make_unique<ZstdMsgpackUnpack>(*d));
    out.push_back(std::make_unique<ZstdJsonParse>(*d));
    out.push_back(std::make_unique<ZstdText>(*d));
    out.push_back(std::make_unique<SenmlDecode>(*d));
  }
}

}  // namespace compare
