// hydnc's station file: any contents, through the reader its command line
// uses.  A refusal names the file and a line the text has; what is taken
// is what a product can hold: positions in their ranges, text that is
// UTF-8 of characters XML allows.  The escaping of names is fed the same
// bytes and must give such text whatever they are.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hydnc.h"

namespace {

bool text_for_a_product(const std::string& s) {
  std::string why;
  return hydnc::first_bad_text_byte(s, &why) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!text_for_a_product(hydnc::escape_name(text)) || !text_for_a_product(hydnc::escape_text(text))) std::abort();
  if (hydnc::escape_name(text).find('\n') != std::string::npos) std::abort();

  nimbo::Station st;
  std::string error;
  if (!hydnc::parse_station(text, "st", &st, &error)) {
    if (error.rfind("st: no ", 0) == 0) return 0;  // keys missing: the file as a whole
    if (error.rfind("st:", 0) != 0) std::abort();
    char* end = nullptr;
    const long line = std::strtol(error.c_str() + 3, &end, 10);
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (*end != ':' || line < 1 || static_cast<size_t>(line) > lines) std::abort();
    return 0;
  }
  if (!(st.latitude >= -90 && st.latitude <= 90) || !(st.longitude >= -180 && st.longitude <= 360) ||
      !std::isfinite(st.altitude) || st.name.empty())
    std::abort();
  for (const std::string* t :
       {&st.name, &st.id, &st.institution, &st.creator_name, &st.creator_email, &st.creator_url, &st.publisher_name,
        &st.publisher_email, &st.publisher_url, &st.naming_authority, &st.project, &st.license, &st.summary,
        &st.comment, &st.acknowledgement, &st.instrument_serial})
    if (!text_for_a_product(*t) || t->find('\n') != std::string::npos) std::abort();
  return 0;
}
