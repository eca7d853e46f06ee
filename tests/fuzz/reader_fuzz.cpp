// Arbitrary server bytes through the response reader, the pure parsers and
// the client's command handling. Nothing may crash, hang or leak, and every
// failure must be one of the client's declared errors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/imap/imap_client.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/parse.hpp"
#include "engine/imap/reader.hpp"

using namespace tidewell;

namespace {

// Small limits keep each run fast; the caps are exercised all the more.
const ReaderLimits kLimits{4096, 1 << 16, 1 << 18};

void parse_all(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Value v;
    std::size_t before = pos;
    if (parse_value(text, pos, v) != ParseStatus::ok || pos == before) break;
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  FetchMessage m;
  parse_fetch(text, m);
  response_code(text);
  parse_internal_date(text);
  base64_decode(text);
}

void drive_reader(const std::string& input, std::size_t chunk) {
  MemoryStream s(input, chunk);
  Reader reader(&s, kLimits);
  try {
    for (;;) {
      Response r = reader.read_response();
      std::string joined;
      for (const ResponsePart& p : r) {
        literal_marker_size(p.text);
        joined += p.text;
        if (p.literal) joined += "\r\n" + *p.literal;
      }
      parse_all(joined);
    }
  } catch (const ImapError&) {
    // the end of the input, or a limit
  }
}

template <typename F>
void attempt(F&& f) {
  try {
    f();
  } catch (const ImapError&) {
  } catch (const SocketError&) {
  }
}

void drive_client(const std::string& input) {
  std::unique_ptr<ImapClient> c;
  try {
    c = std::make_unique<ImapClient>(std::make_unique<MemoryStream>(input, 97), "", kLimits);
  } catch (const ImapError&) {
    return;
  }
  c->set_debug(4);
  c->set_trace_sink([](std::string_view) {});
  attempt([&] { c->capability(); });
  attempt([&] { c->login("user", "p\xc3\xa4ss"); });
  attempt([&] {
    c->authenticate("PLAIN", [](const std::string& ch) -> std::optional<std::string> {
      if (ch.size() % 3 == 1) return std::nullopt;
      return ch;
    });
  });
  attempt([&] { c->select(quote_mailbox("Entw\xc3\xbcrfe")); });
  attempt([&] { fetch_messages(c->uid("FETCH", {"1:*", "(FLAGS RFC822)"}).data); });
  attempt([&] { c->append("\"INBOX\"", "\\Seen", "", "a\nb"); });
  attempt([&] { c->compress_deflate(); });
  attempt([&] { c->getquotaroot("\"INBOX\""); });
  attempt([&] { c->noop(); });
  attempt([&] { c->logout(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  drive_reader(input, 1 + size % 13);
  drive_client(input);
  return 0;
}
