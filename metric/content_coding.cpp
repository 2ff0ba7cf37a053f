#include "metric/content_coding.h"

#include <dlfcn.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>
#include <vector>

#include "drk/err.h"
#include "drk/log.h"
#include "metric/reply.h"

namespace metric_coding {
namespace {

const drk_log::Module log_module("qevcgi", "qevdrk");

// A zstd frame may ask for a window of up to 2^27 bytes by default, and the decoder would
// allocate it. No decoded body is larger than 4 MiB, so a window of 8 MiB (zstd's own level
// 19 uses no more) covers every frame an honest client sends.
constexpr int kZstdWindowLogMax = 23;

// The longest coding name quoted back to the client; a longer or odd one is not echoed.
constexpr size_t kMaxEchoedName = 32;

enum class Coding { kIdentity, kGzip, kDeflate, kZstd };

// The decoders are loaded when a body needs one, not linked: a request with a plain body maps
// no further shared object, and the machine's own zlib and libzstd, with their security
// updates, are the ones that run. Once loaded, a library stays for the life of the process.
struct ZlibCalls {
  decltype(&inflateInit2_) init;
  decltype(&::inflate) run;
  decltype(&inflateEnd) end;
  decltype(&inflateReset) reset;
};
struct ZstdCalls {
  decltype(&ZSTD_createDCtx) create;
  decltype(&ZSTD_freeDCtx) free;
  decltype(&ZSTD_DCtx_setParameter) set;
  decltype(&ZSTD_decompressStream) decompress;
  decltype(&ZSTD_isError) is_error;
  decltype(&ZSTD_getErrorName) error_name;
};

// Looks up `name` in `library` into `*call`; false when it is not there.
template <typename Call>
bool Find(void* library, const char* name, Call* call) {
  *call = reinterpret_cast<Call>(::dlsym(library, name));
  return *call != nullptr;
}

// A library that cannot be loaded is the server's fault, not the client's: the metric is not
// stored and may be sent again.
[[noreturn]] void NoDecoder(Coding coding, const char* file);

void* Load(Coding coding, const char* file) {
  void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!library) NoDecoder(coding, file);
  return library;
}

const ZlibCalls& Zlib() {
  static ZlibCalls* calls = nullptr;
  if (calls) return *calls;
  static ZlibCalls loaded;
  constexpr char kFile[] = "libz.so.1";
  void* library = Load(Coding::kGzip, kFile);
  if (!Find(library, "inflateInit2_", &loaded.init) || !Find(library, "inflate", &loaded.run) ||
      !Find(library, "inflateEnd", &loaded.end) || !Find(library, "inflateReset", &loaded.reset)) {
    NoDecoder(Coding::kGzip, kFile);
  }
  calls = &loaded;
  return *calls;
}

const ZstdCalls& Zstd() {
  static ZstdCalls* calls = nullptr;
  if (calls) return *calls;
  static ZstdCalls loaded;
  constexpr char kFile[] = "libzstd.so.1";
  void* library = Load(Coding::kZstd, kFile);
  if (!Find(library, "ZSTD_createDCtx", &loaded.create) ||
      !Find(library, "ZSTD_freeDCtx", &loaded.free) ||
      !Find(library, "ZSTD_DCtx_setParameter", &loaded.set) ||
      !Find(library, "ZSTD_decompressStream", &loaded.decompress) ||
      !Find(library, "ZSTD_isError", &loaded.is_error) ||
      !Find(library, "ZSTD_getErrorName", &loaded.error_name)) {
    NoDecoder(Coding::kZstd, kFile);
  }
  calls = &loaded;
  return *calls;
}

// What the client sees of a coding's name.
const char* NameOf(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kDeflate:
      return "deflate";
    case Coding::kZstd:
      return "zstd";
    case Coding::kIdentity:
      break;
  }
  return "identity";
}

bool IsTokenChar(unsigned char c) {
  // RFC 9110's tchar.
  return std::isalnum(c) ||
         std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

[[noreturn]] void Unsupported(const std::string& name) {
  const bool echo = !name.empty() && name.size() <= kMaxEchoedName &&
                    std::all_of(name.begin(), name.end(),
                                [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
  throw metric_reply::Failure(metric_reply::Kind::kCodingUnknown, echo ? name : "");
}

// The codings of a Content-Encoding value, in the order listed.
std::vector<Coding> ParseList(const std::string& value) {
  std::vector<Coding> codings;
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find(',', at);
    if (end == std::string::npos) end = value.size();
    std::string name = value.substr(at, end - at);
    const size_t first = name.find_first_not_of(" \t");
    name = first == std::string::npos
               ? std::string()
               : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "gzip" || name == "x-gzip") {
      codings.push_back(Coding::kGzip);
    } else if (name == "deflate") {
      codings.push_back(Coding::kDeflate);
    } else if (name == "zstd") {
      codings.push_back(Coding::kZstd);
    } else if (!name.empty() && name != "identity") {
      Unsupported(name);
    }
    at = end + 1;
  }
  return codings;
}

[[noreturn]] void Invalid(Coding coding, const char* why) {
  DRK_LOG(log_module, drk_log::kWarning, "The body is not valid %s: %s", NameOf(coding),
          why ? why : "no reason");
  throw metric_reply::Failure(metric_reply::Kind::kCodingCorrupt, NameOf(coding));
}

void NoDecoder(Coding coding, const char* file) {
  const char* why = ::dlerror();
  DRK_LOG(log_module, drk_log::kError, "Cannot decode a %s body: %s: %s", NameOf(coding), file,
          why ? why : "a function is missing");
  throw metric_reply::Failure(metric_reply::Kind::kNotStored);
}

[[noreturn]] void TooLarge(Coding coding, size_t limit) {
  DRK_LOG(log_module, drk_log::kWarning, "The %s body decodes to more than %zu bytes; refused",
          NameOf(coding), limit);
  throw metric_reply::Failure(metric_reply::Kind::kDecodedTooLarge, std::to_string(limit));
}

// The output of one decoding stage. The decoder writes into a small chunk that is appended to
// the text, which has room for the whole limit reserved but not touched: memory grows with
// what is decoded, is never copied, and never passes limit + 1 bytes, one byte past the limit
// being how a decoder shows that there is more, whatever the stream claims.
class Output {
 public:
  explicit Output(size_t limit) : limit_(limit) { text_.reserve(limit + 1); }
  char* next() { return chunk_; }
  // Room in the chunk, never more than one byte past the limit.
  size_t room() const { return std::min(sizeof chunk_, limit_ + 1 - text_.size()); }
  void Produced(size_t n) { text_.append(chunk_, n); }
  bool Over() const { return text_.size() > limit_; }
  std::string Take() { return std::move(text_); }

 private:
  size_t limit_;
  std::string text_;
  char chunk_[65536];
};

// True when `data` starts with a zlib header: deflate, a window of at most 32 KiB, and the
// check bits that make the first two bytes a multiple of 31.
bool HasZlibHeader(const std::string& data) {
  if (data.size() < 2) return false;
  const unsigned b0 = static_cast<unsigned char>(data[0]);
  const unsigned b1 = static_cast<unsigned char>(data[1]);
  return (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

bool HasGzipMagic(const unsigned char* p, size_t n) {
  return n >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

// gzip (one member or several, one after another) and deflate (zlib or raw).
std::string Inflate(Coding coding, const std::string& input, size_t limit) {
  int window_bits = 16 + MAX_WBITS;  // gzip
  if (coding == Coding::kDeflate) window_bits = HasZlibHeader(input) ? MAX_WBITS : -MAX_WBITS;

  const ZlibCalls& zlib = Zlib();
  z_stream z{};
  const int init = zlib.init(&z, window_bits, ZLIB_VERSION, static_cast<int>(sizeof z));
  if (init == Z_MEM_ERROR) throw std::bad_alloc();
  if (init != Z_OK) Invalid(coding, z.msg);
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, zlib.end);

  Output out(limit);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.next());
    const size_t room = out.room();
    z.avail_out = static_cast<uInt>(room);
    const int ret = zlib.run(&z, Z_NO_FLUSH);
    out.Produced(room - z.avail_out);
    if (out.Over()) TooLarge(coding, limit);
    if (ret == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // A gzip body may hold several members; anything else after the end is not the coding.
      if (coding != Coding::kGzip || !HasGzipMagic(z.next_in, z.avail_in)) {
        Invalid(coding, "bytes after the end of the stream");
      }
      if (zlib.reset(&z) != Z_OK) Invalid(coding, z.msg);
      continue;
    }
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    if (ret == Z_BUF_ERROR && z.avail_out > 0) Invalid(coding, "the stream is cut short");
    if (ret != Z_OK && ret != Z_BUF_ERROR) Invalid(coding, z.msg);
    if (z.avail_in == 0 && z.avail_out > 0) Invalid(coding, "the stream is cut short");
  }
  return out.Take();
}

std::string Unzstd(const std::string& input, size_t limit) {
  const ZstdCalls& zstd = Zstd();
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(zstd.create(), zstd.free);
  if (!ctx) throw std::bad_alloc();
  const size_t set = zstd.set(ctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax);
  if (zstd.is_error(set)) Invalid(Coding::kZstd, zstd.error_name(set));

  Output out(limit);
  ZSTD_inBuffer in = {input.data(), input.size(), 0};
  for (;;) {
    const size_t room = out.room();
    ZSTD_outBuffer o = {out.next(), room, 0};
    const size_t ret = zstd.decompress(ctx.get(), &o, &in);
    if (zstd.is_error(ret)) Invalid(Coding::kZstd, zstd.error_name(ret));
    out.Produced(o.pos);
    if (out.Over()) TooLarge(Coding::kZstd, limit);
    // 0: a frame is decoded and flushed whole. With input left, another frame follows.
    if (in.pos == in.size && ret == 0) break;
    // All input taken, room left and the frame unfinished: the stream is cut short.
    if (in.pos == in.size && o.pos < o.size) Invalid(Coding::kZstd, "the stream is cut short");
  }
  return out.Take();
}

}  // namespace

std::string Decode(const std::string& content_encoding, std::string body, size_t limit) {
  const std::vector<Coding> codings = ParseList(content_encoding);
  for (auto it = codings.rbegin(); it != codings.rend() && !body.empty(); ++it) {
    body = *it == Coding::kZstd ? Unzstd(body, limit) : Inflate(*it, body, limit);
  }
  return body;
}

}  // namespace metric_coding
