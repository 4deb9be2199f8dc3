// The current user's registry: keys and values of HKEY_CURRENT_USER, kept in a folder of the
// user's configuration ($XDG_CONFIG_HOME, else ~/.config) with one folder per key and one file
// per value. Key and value names are case-insensitive (ASCII letters), any text is a valid name
// (a key name holds no "\"), and a value keeps its type and exact bytes. Replacing a value is
// atomic, also between processes; deleting a key tree makes the whole key vanish at once.
//
// Results are Win32 error codes; the calls leave the thread's last error alone.
#pragma once

#include "platform/win32/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = ACCESS_MASK;
using LPBYTE = BYTE*;

// The predefined key; it needs no opening and closing it does nothing.
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001u)));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x00020019;   // READ_CONTROL, query, enumerate, notify
constexpr REGSAM KEY_WRITE = 0x00020006;  // READ_CONTROL, set value, create subkey
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
constexpr DWORD REG_OPTION_VOLATILE = 0x00000001;
constexpr DWORD REG_OPTION_OPEN_LINK = 0x00000008;

constexpr DWORD REG_CREATED_NEW_KEY = 0x00000001;
constexpr DWORD REG_OPENED_EXISTING_KEY = 0x00000002;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_KEY_DELETED = 1018;

// Opens the key `subKey` below `key`, creating it and every missing key on the way. `subKey`
// is a "\"-separated path (one trailing "\" is ignored; a leading one or an empty name in the
// middle is ERROR_BAD_PATHNAME; a name above 255 characters ERROR_INVALID_PARAMETER); null or
// empty opens `key` itself again. Creating a key needs KEY_CREATE_SUB_KEY on `key` (unless `key`
// is predefined). Only REG_OPTION_NON_VOLATILE and null security attributes are accepted; the
// class is ignored. `disposition`, when given, tells whether the last key was new.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                        LPDWORD disposition);

// Opens an existing key; ERROR_FILE_NOT_FOUND when it (or a key on the way) does not exist.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);

// Creates or replaces a value (null or empty name: the key's default value) with `size` bytes
// of `data`, stored as given whatever the type. Needs KEY_SET_VALUE.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size);

// Reads a value: its type into `type`, its bytes into `data` and their count into `size`, each
// when given. With `data` null only the type and size are returned; when `*size` is too small
// the call gives ERROR_MORE_DATA with the size needed in `*size` and leaves `data` alone. Texts
// come back exactly as they were stored (no terminator is added). Needs KEY_QUERY_VALUE.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size);

// Deletes the key `subKey` below `key` with all its values and subkeys; ERROR_FILE_NOT_FOUND
// when it does not exist. With `subKey` null or empty the values and subkeys of `key` are
// deleted and the key itself stays; `key` then needs DELETE, KEY_ENUMERATE_SUB_KEYS and
// KEY_QUERY_VALUE.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

LSTATUS RegCloseKey(HKEY key);
