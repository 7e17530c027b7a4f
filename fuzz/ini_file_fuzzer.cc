// Any bytes as brindled.ini: reading never crashes, and every value read
// keeps the reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ini_file.h"

using brindled::IniFile;
using brindled::kIniValueMax;

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void CheckValue(const std::string& value) {
  Check(value.size() <= kIniValueMax);
  // A value never spans lines.
  Check(value.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  IniFile ini;
  ini.Parse(text);
  static const char* const kKeys[][2] = {
      {"setting", "Port"},
      {"setting", "password"},
      {"SETTING", "port"},
      {"setting", "TryAuthCount"},
      {"ssl", "Use"},
      {"ssl", "CertificatePathFile"},
      {"", ""},
      {"setting", "LogFlushSize"},
  };
  for (const auto& k : kKeys) {
    CheckValue(ini.Get(k[0], k[1], "-"));
  }
  // Names are matched without regard to case: both spellings agree.
  Check(ini.Get("setting", "Port", "-") == ini.Get("SETTING", "port", "-"));
  return 0;
}
