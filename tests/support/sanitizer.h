// ORVIX_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer, from gcc (__SANITIZE_ADDRESS__) or
// clang (__has_feature), and 0 otherwise.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ORVIX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIX_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ORVIX_ADDRESS_SANITIZER
#define ORVIX_ADDRESS_SANITIZER 0
#endif
