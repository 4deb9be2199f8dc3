// Test helper for sharing across processes.
//
//   share_probe PATH ACCESS SHARE [hold]
//
// Opens the POSIX path PATH (as the NT path "\??\Z:\...", case-insensitively) with NtOpenFile,
// ACCESS and SHARE given in hexadecimal, and prints the status as eight hexadecimal digits and a
// line break. With "hold", a successful handle is kept until standard input reaches its end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: share_probe PATH ACCESS SHARE [hold]\n");
    return 2;
  }
  std::u16string name = u"\\??\\" + platform::PosixToDosPath(argv[1]);
  UNICODE_STRING path{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  auto access = static_cast<ACCESS_MASK>(std::strtoul(argv[2], nullptr, 16));
  auto share = static_cast<ULONG>(std::strtoul(argv[3], nullptr, 16));
  HANDLE handle = INVALID_HANDLE_VALUE;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtOpenFile(&handle, access, &attributes, &io, share, 0);
  std::printf("%08X\n", static_cast<unsigned>(status));
  std::fflush(stdout);
  if (NT_SUCCESS(status)) {
    if (argc > 4 && std::strcmp(argv[4], "hold") == 0) {
      while (std::getchar() != EOF) {
      }
    }
    NtClose(handle);
  }
  return 0;
}
