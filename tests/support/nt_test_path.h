// NT paths for tests: "\??\Z:" + a POSIX path, and back.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/win32/text.h"
#include "platform/win32/types.h"

namespace test_support {

// An NT path "\??\Z:" + POSIX path with "/" turned into "\". Converts like an NtPath.
class TestPath {
 public:
  explicit TestPath(const std::string& posix) : text_(u"\\??\\Z:" + platform::Utf8ToUtf16(posix)) {
    std::replace(text_.begin(), text_.end(), u'/', u'\\');
    Bind();
  }
  TestPath(const TestPath& other) : text_(other.text_) { Bind(); }
  TestPath& operator=(const TestPath&) = delete;

  operator const UNICODE_STRING&() const { return string_; }  // NOLINT: converts like NtPath
  const UNICODE_STRING& nt() const { return string_; }
  // The root length in characters, as the launcher's walks take it.
  std::size_t units() const { return text_.size(); }

 private:
  void Bind() {
    string_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
    string_.MaximumLength = string_.Length;
    string_.Buffer = text_.data();
  }

  std::u16string text_;
  UNICODE_STRING string_;
};

// The POSIX form of an NT path "\??\Z:..." (a trailing "\" stays as "/"); empty when the path
// does not start with "\??\Z:".
inline std::string PosixOf(const UNICODE_STRING& path) {
  std::u16string_view text(path.Buffer, path.Length / sizeof(WCHAR));
  if (text.substr(0, 6) != u"\\??\\Z:") return {};
  text.remove_prefix(6);
  std::string out = platform::Utf16ToUtf8Lossy(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace test_support
