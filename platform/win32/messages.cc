/*
 * Turns numeric codes into fixed English texts by scanning constant tables. SystemMessageText
 * chooses between the Win32 and the HRESULT table by the upper bits of the code, while
 * NtStatusMessageText reads only the NTSTATUS table. The tables stay apart because one number can
 * mean different things: 259 is "no more items" as a Win32 error, but the same value, 0x103, is
 * "still in progress" as an NTSTATUS. The texts are string literals, so a returned pointer stays
 * valid for the whole run and must not be freed. The message module is just the address of a
 * private byte.
 */
#include "platform/win32/messages.h"

namespace platform {
namespace {

// One table row. The rows stand in ascending order of code for the reader's sake; the lookup does
// not depend on it. A code entered twice in one table would give the text of its first row.
struct Message {
  // The complete value that Find compares. For HRESULTs of the Win32 facility, that is the plain
  // error number, since SystemMessageText strips the upper half first.
  DWORD code;
  // Has to carry its own closing "\r\n": nothing in the lookup adds one.
  const char* text;
};

// Win32 errors.
constexpr Message kSystem[] = {
    {0, "The operation succeeded.\r\n"},
    {1, "The function is not valid for this object.\r\n"},
    {2, "The file does not exist.\r\n"},
    {3, "The path does not exist.\r\n"},
    {4, "Too many files are open.\r\n"},
    {5, "Permission denied.\r\n"},
    {6, "The handle is not valid.\r\n"},
    {8, "There is not enough memory to complete the operation.\r\n"},
    {13, "The data is not valid.\r\n"},
    {14, "Out of memory.\r\n"},
    {17, "The file cannot be moved to another device.\r\n"},
    {18, "There are no more files.\r\n"},
    {24, "The length given is not valid for this call.\r\n"},
    {32, "The file is in use by another process.\r\n"},
    {38, "The end of the file was reached.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file already exists.\r\n"},
    {87, "An argument is not valid.\r\n"},
    {111, "The name does not fit into the buffer given for it.\r\n"},
    {112, "The disk is full.\r\n"},
    {120, "This function is not available on this system.\r\n"},
    {122, "The buffer is too small for the data.\r\n"},
    {123, "The file name, folder name or volume label is not valid.\r\n"},
    {126, "The library, or a library it depends on, was not found.\r\n"},
    {127, "The library does not export the requested function.\r\n"},
    {145, "The folder is not empty.\r\n"},
    {161, "The path is not valid.\r\n"},
    {183, "The file or folder already exists.\r\n"},
    {193, "The file is not a program or library for this system.\r\n"},
    {206, "The file name or path is too long.\r\n"},
    {234, "More data is available than the buffer holds.\r\n"},
    {258, "The wait timed out.\r\n"},
    {259, "There are no more items.\r\n"},
    {267, "The name is not a folder.\r\n"},
    {303, "The file is being deleted.\r\n"},
    {317, "No text was found for the message number.\r\n"},
    {995, "The operation was aborted.\r\n"},
    {1006, "The file has changed or is no longer valid.\r\n"},
    {1009, "The registry store is damaged.\r\n"},
    {1018, "The registry key has been deleted.\r\n"},
    {1168, "The element was not found.\r\n"},
    {1223, "The operation was cancelled by the user.\r\n"},
    {1224, "The operation cannot be done on a file that is mapped into memory.\r\n"},
    {1400, "The window handle is not valid.\r\n"},
    {1460, "The operation did not finish in time.\r\n"},
    {1602, "The installation was cancelled by the user.\r\n"},
    {1603, "The installation failed.\r\n"},
    {1638, "Another version of this product is already installed.\r\n"},
    {1641, "The installation succeeded and the computer is being restarted.\r\n"},
    {1813, "The file holds no resource of the requested type.\r\n"},
    {3010, "The operation succeeded; restart the computer to complete it.\r\n"},
};

// HRESULTs outside the Win32 facility.
constexpr Message kHresults[] = {
    {0x80004001u, "The operation is not implemented.\r\n"},
    {0x80004002u, "The object does not offer the requested interface.\r\n"},
    {0x80004003u, "A pointer is not valid.\r\n"},
    {0x80004004u, "The operation was aborted.\r\n"},
    {0x80004005u, "The operation failed for an unspecified reason.\r\n"},
    {0x8000FFFFu, "An unexpected failure occurred.\r\n"},
    {0x80010106u, "The thread's component library is already initialised with another "
                  "concurrency model.\r\n"},
    {0x80040110u, "The class does not support aggregation.\r\n"},
    {0x80040154u, "The class is not registered.\r\n"},
    {0x800401F0u, "The component library is not initialised on this thread.\r\n"},
    {0x80090005u, "The protected data is damaged, or was not sealed for this user on this "
                  "computer.\r\n"},
    {0x80096010u, "The digital signature does not match the file: it changed after signing.\r\n"},
    {0x800B0001u, "The trust provider for this kind of check is not known.\r\n"},
    {0x800B0003u, "The file is not of a kind whose signature can be checked.\r\n"},
    {0x800B0100u, "The file has no signature, or its signature cannot be read.\r\n"},
    {0x800B0101u, "A certificate of the signature is outside its validity period.\r\n"},
    {0x800B0109u, "The signature's certificate chain ends in a root that is not trusted.\r\n"},
    {0x800B010Au, "The signature's certificate chain does not reach a trusted root.\r\n"},
    {0x800B010Fu, "The certificate's name does not match the expected name.\r\n"},
    {0x800B0110u, "The signing certificate is not valid for code signing.\r\n"},
};

// Keyed by the full 32-bit status, including the severity in its top two bits: 0xC0000022 finds
// the access-denied text, 0x22 finds nothing. A caption in braces is part of the text and is
// returned along with it.
constexpr Message kNtStatus[] = {
    {0x00000000u, "The operation succeeded.\r\n"},
    {0x00000103u, "The operation is still in progress.\r\n"},
    {0x80000005u, "{Buffer Overflow}\r\nThe data did not fit into the buffer; only part of it was "
                  "returned.\r\n"},
    {0x80000006u, "{No More Files}\r\nNo further files match the request.\r\n"},
    {0xC0000001u, "The operation failed.\r\n"},
    {0xC0000002u, "The requested operation is not implemented.\r\n"},
    {0xC0000003u, "The information class is not valid for this request.\r\n"},
    {0xC0000004u, "The length given does not match the information class.\r\n"},
    {0xC0000008u, "The handle is not valid.\r\n"},
    {0xC000000Du, "An argument is not valid.\r\n"},
    {0xC000000Fu, "{File Not Found}\r\nThe file does not exist.\r\n"},
    {0xC0000011u, "{End of File}\r\nThe read started at or past the end of the file.\r\n"},
    {0xC0000017u, "There is not enough memory for the operation.\r\n"},
    {0xC0000022u, "{Access Denied}\r\nThe caller does not have the access the operation needs.\r\n"},
    {0xC0000023u, "{Buffer Too Small}\r\nThe buffer is too small for the data.\r\n"},
    {0xC0000024u, "The handle names an object of the wrong type for this operation.\r\n"},
    {0xC0000033u, "The object name is not valid.\r\n"},
    {0xC0000034u, "The object name was not found.\r\n"},
    {0xC0000035u, "An object of that name already exists.\r\n"},
    {0xC0000039u, "The object path is not valid.\r\n"},
    {0xC000003Au, "A folder on the object's path does not exist.\r\n"},
    {0xC000003Bu, "The object path is malformed.\r\n"},
    {0xC0000043u, "{Sharing Violation}\r\nThe file is open elsewhere in a way that does not allow "
                  "this access.\r\n"},
    {0xC0000056u, "The file is marked for deletion.\r\n"},
    {0xC000007Fu, "{Disk Full}\r\nThere is not enough free space on the disk.\r\n"},
    {0xC0000098u, "The file has changed or is no longer valid.\r\n"},
    {0xC000009Au, "There are not enough system resources to complete the operation.\r\n"},
    {0xC00000BAu, "The name is a folder, but a file was expected.\r\n"},
    {0xC00000BBu, "The request is not supported.\r\n"},
    {0xC00000D4u, "The source and the target are on different devices.\r\n"},
    {0xC00000E9u, "An unexpected input or output error occurred.\r\n"},
    {0xC0000101u, "The folder is not empty.\r\n"},
    {0xC0000103u, "The name is not a folder, but a folder was expected.\r\n"},
    {0xC0000106u, "The name is too long.\r\n"},
    {0xC000011Eu, "An empty file cannot be mapped.\r\n"},
    {0xC000011Fu, "Too many files are open.\r\n"},
    {0xC0000121u, "The file cannot be deleted: it is read-only or in use.\r\n"},
    {0xC0000243u, "The file has a mapped view, so it cannot be cut or replaced.\r\n"},
};

// Taking the table by reference lets the compiler deduce N, so the scan covers exactly the rows
// present and a new row needs no count or end marker. A table passed as a plain pointer would not
// compile.
template <std::size_t N>
const char* Find(const Message (&table)[N], DWORD code) {
  // A linear scan is enough for tables of a few dozen rows.
  for (const Message& m : table)
    if (m.code == code) return m.text;
  // Null means no text, which is different from the text for code 0: that code has a row of its
  // own. Code 7, for instance, has no row among the Win32 errors and ends here.
  return nullptr;
}

// Only its address matters.
const char g_ntdllModule = 0;

}  // namespace

// Code 5 and 0x80070005 give the same "Permission denied." text, the second after its upper half
// is cut off; 0x80004005 goes to the HRESULT table whole.
const char* SystemMessageText(DWORD code) {
  // This test must come before the next one. Codes of this form also have the top bit set and
  // would otherwise be sought among the HRESULTs, where no row begins with 0x8007, so they would
  // come back null.
  if ((code & 0xFFFF0000u) == 0x80070000u) return Find(kSystem, code & 0xFFFFu);
  // The top bit marks a failure HRESULT. If its table has no row for the code, the result is null;
  // there is no second try in the Win32 table.
  if (code & 0x80000000u) return Find(kHresults, code);
  // What remains is compared whole, without masking: 0x00010005 does not match error 5.
  return Find(kSystem, code);
}

// No bits are stripped or tested here, so the caller has to know that its number is an NTSTATUS. A
// Win32 code passed by mistake gives null or, as with 259, an unrelated text.
const char* NtStatusMessageText(DWORD status) { return Find(kNtStatus, status); }

// The address of an object is non-null, unique and the same on every call, so comparing handles is
// enough to recognise this module. The cast only fits the handle type: the byte is const and must
// not be written through it.
HMODULE NtdllMessageModule() { return const_cast<char*>(&g_ntdllModule); }

}  // namespace platform
