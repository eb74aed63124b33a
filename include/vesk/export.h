// VESK_EXPORT marks what the shared library exports: the public API and nothing else. The
// library is built with hidden visibility, so whatever lacks the mark stays inside it.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VESK_EXPORT [[gnu::visibility("default")]]
#else
#define VESK_EXPORT
#endif
