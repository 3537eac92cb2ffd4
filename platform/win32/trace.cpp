/*
 * Writes diagnostic lines to stderr and keeps the mask of categories that are switched on. The
 * mask comes from QUOVIN_DEBUG at the first Load, or from TraceConfigure, which replaces it at any
 * time. TraceWrite does not look at the mask, so the choice to write is its caller's.
 */
#include "win32/trace.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace trace_detail {
std::atomic<unsigned> g_enabled{0};

namespace {
constexpr unsigned kRead = 0x80000000u;

struct Name {
  const char *name;
  unsigned bit;
};
constexpr Name kNames[] = {{"modbus", kTraceModbus}, {"serial", kTraceSerial}, {"rpc", kTraceRpc},
                           {"link", kTraceLink},     {"io", kTraceIo},         {"poll", kTracePoll},
                           {"opc", kTraceOpc}};

unsigned Parse(const char *categories) {
  unsigned bits = 0;
  if (!categories) return 0;
  std::string_view s(categories);
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view word = s.substr(0, comma);
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
    // "all" also sets bits that have no name in kNames; an unknown word adds nothing.
    if (word == "all") bits |= ~kRead;
    for (const Name &n : kNames)
      if (word == n.name) bits |= n.bit;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return bits & ~kRead;
}

const char *CategoryName(unsigned category) {
  for (const Name &n : kNames)
    if (category & n.bit) return n.name;
  return "trace";
}
}  // namespace

unsigned Load() {
  unsigned e = g_enabled.load();
  if (e & kRead) return e;
  // kRead is set even when no category is, so an empty setting is not read from the environment
  // again.
  unsigned bits = Parse(std::getenv("QUOVIN_DEBUG")) | kRead;
  // A concurrent TraceConfigure wins over the environment.
  g_enabled.compare_exchange_strong(e, bits);
  return g_enabled.load();
}
}  // namespace trace_detail

void TraceConfigure(const char *categories) {
  trace_detail::g_enabled.store(trace_detail::Parse(categories) | trace_detail::kRead);
}

void TraceWrite(unsigned category, const char *format, ...) {
  char line[1024];
  int head = std::snprintf(line, sizeof line, "quovin[%d] %s: ", int(getpid()),
                           trace_detail::CategoryName(category));
  if (head < 0) return;
  va_list ap;
  va_start(ap, format);
  // The size passed is one byte short, so the text and its NUL end by index 1022. The newline then
  // replaces the NUL and always fits.
  int body = std::vsnprintf(line + head, sizeof line - size_t(head) - 1, format, ap);
  va_end(ap);
  if (body < 0) return;
  size_t n = std::strlen(line);  // a long text is cut to the buffer
  line[n++] = '\n';
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(STDERR_FILENO, line + done, n - done);
    if (w <= 0) break;
    done += size_t(w);
  }
}
