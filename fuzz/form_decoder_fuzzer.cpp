// The decoder of posted form bodies: any bytes decode without fault into no more bytes than came
// in, every byte string survives being url-encoded and decoded again, and a value, whatever its
// bytes, stays inside its own field of a form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/page_directives.h"
#include "fuzz/fuzz_support.h"
#include "patch/tokens.h"

using namespace app;
using namespace patch;

namespace {

bool IsPlain(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '.' || c == '*';
}

// A browser's application/x-www-form-urlencoded form of one value.
std::string Encode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c == ' ') {
      out += '+';
    } else if (IsPlain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += (c & 1) ? kHex[c & 15] : static_cast<char>(kHex[c & 15] + ((c & 15) >= 10 ? 32 : 0));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string decoded = DecodeFormText(raw);
  FUZZ_CHECK(decoded.size() <= raw.size());
  if (raw.find_first_of("%+") == std::string_view::npos) FUZZ_CHECK(decoded == raw);
  for (const std::string& piece : SplitTokens(decoded, "&")) FUZZ_CHECK(!piece.empty());

  // Upper- and lower-case hexadecimal digits both decode.
  FUZZ_CHECK(DecodeFormText(Encode(raw)) == raw);

  size_t fieldBytes = 0;
  for (const FormField& field : ParseFormFields(raw))
    fieldBytes += field.name.size() + field.value.size();
  FUZZ_CHECK(fieldBytes <= raw.size());

  // The input as the value of two fields: both come back whole, up to a zero byte.
  const std::string value(raw.substr(0, raw.find('\0')));
  const std::vector<FormField> fields =
      ParseFormFields("upsv=" + Encode(raw) + "&argu=" + Encode(raw));
  FUZZ_CHECK(fields.size() == 2);
  FUZZ_CHECK(fields[0].name == "upsv" && fields[0].value == value);
  FUZZ_CHECK(fields[1].name == "argu" && fields[1].value == value);
  return 0;
}
