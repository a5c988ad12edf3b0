#pragma once
// Whether this test program runs under AddressSanitizer or ThreadSanitizer,
// which slow the program several times over: end-to-end tests give such
// runs more time, or leave to the release build what only timing checks.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
