// The one way this program includes libdispatch.
//
// libdispatch's portable headers test compiler features with __has_feature and
// __has_extension, which g++ does not define. Treating every such feature as
// absent is what those headers expect of a compiler without blocks, and it
// leaves the plain-function API (dispatch_async_f and friends) that we use.
#pragma once

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#ifndef __has_extension
#define __has_extension(x) 0
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif
#include <dispatch/dispatch.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
