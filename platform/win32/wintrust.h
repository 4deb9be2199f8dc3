// Authenticode verification of PE files (WinVerifyTrust with the generic verify action) and the
// signer's name.
//
// The signature is the first entry of the image's certificate table (data directory 4), a
// PKCS#7 SignedData over an SpcIndirectDataContent that holds the image's digest. The digest is
// taken over the whole file except the optional header's CheckSum, the certificate table's
// directory entry and the certificate table, which must be the file's last bytes. The signer's
// chain must end in a root of platform::CodeSigningRootCertificates() (the certificates in the
// signature serve as intermediates) and be valid now; the signer and every intermediate that
// names extended key usages must name code signing. Revocation is not checked, timestamps are
// not read, no UI is shown.
//
// Results: ERROR_SUCCESS; TRUST_E_NOSIGNATURE (no certificate table, or one that cannot be read:
// not at the end, cut, not PKCS#7 SignedData of the expected content, not one signer);
// TRUST_E_BAD_DIGEST (the image or the signed content changed after signing);
// CERT_E_UNTRUSTEDROOT (the chain ends in a root that is not trusted); CERT_E_CHAINING (no issuer
// found, or another chain failure); CERT_E_EXPIRED (a certificate of the chain is not valid now);
// CERT_E_WRONG_USAGE (not for code signing); TRUST_E_SUBJECT_FORM_UNKNOWN (not a PE image);
// TRUST_E_PROVIDER_UNKNOWN (another action); HRESULT_FROM_WIN32 of the file's error (missing,
// unreadable); E_INVALIDARG (malformed arguments).
#pragma once

#include "platform/win32/types.h"

struct HWND__;
using HWND = HWND__*;

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

constexpr DWORD WTD_UI_ALL = 1;
constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_IGNORE = 0;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;

constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001u);
constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003u);
constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
constexpr LONG CERT_E_EXPIRED = static_cast<LONG>(0x800B0101u);
constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109u);
constexpr LONG CERT_E_CHAINING = static_cast<LONG>(0x800B010Au);
// Not returned by WinVerifyTrust: for callers whose check of the signer's name fails.
constexpr LONG CERT_E_CN_NO_MATCH = static_cast<LONG>(0x800B010Fu);
constexpr LONG CERT_E_WRONG_USAGE = static_cast<LONG>(0x800B0110u);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);

// The file to verify: `pcwszFilePath` (a DOS path; "Z:\..." or relative). `hFile` and
// `pgKnownSubject` are ignored.
struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;  // ignored
  LPVOID pSIPClientData;       // ignored
  DWORD dwUIChoice;            // ignored: no UI
  DWORD fdwRevocationChecks;   // ignored: no revocation checks
  DWORD dwUnionChoice;         // WTD_CHOICE_FILE
  union {
    WINTRUST_FILE_INFO* pFile;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  LPWSTR pwszURLReference;  // ignored
  DWORD dwProvFlags;        // ignored
  DWORD dwUIContext;        // ignored
};

// `action` must be WINTRUST_ACTION_GENERIC_VERIFY_V2. With WTD_STATEACTION_VERIFY the result's
// details stay in `hWVTStateData` (also when the check failed) until a call with
// WTD_STATEACTION_CLOSE frees them.
LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);

// ---------------------------------------------------------------------------------------------
// The signer of a verified file

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// A certificate: its DER encoding.
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
  BOOL fTrustedRoot;  // the chain's last certificate, found among the trusted roots
  BOOL fSelfSigned;
};

// The signer: `pasCertChain[0]` is its certificate, followed by the chain towards the root (as
// far as it was built).
struct CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;
  DWORD dwError;  // the chain's result, 0 when it reached a trusted root
};

struct CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  WINTRUST_DATA* pWintrustData;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
  DWORD dwFinalError;  // WinVerifyTrust's result
};

// The details behind a WTD_STATEACTION_VERIFY state; null for an unknown or closed state.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData);
// Signer `signerIndex`; null when there is none (or a counter-signer is asked for).
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* providerData,
                                                    DWORD signerIndex, BOOL counterSigner,
                                                    DWORD counterSignerIndex);

constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// The subject's (with CERT_NAME_ISSUER_FLAG the issuer's) display name: its common name, else
// its organisational unit, organisation or e-mail address. Returns the characters written with
// the terminator, the text cut to fit `size`; with a null `name` or `size` 0 the size needed.
// A certificate without such a name, or another type, gives the empty text (1).
DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typeParameter,
                         LPWSTR name, DWORD size);
