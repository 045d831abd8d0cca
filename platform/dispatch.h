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

#if defined(__linux__)
// On Linux the headers mark the interfaces of other systems unavailable with
// an attribute in a place that g++ rejects, and g++ then prints notes that no
// diagnostic pragma silences. Those interfaces are never called here, so the
// mark is dropped.
#include <os/generic_unix_base.h>
#define __DISPATCH_INDIRECT__
#include <dispatch/base.h>
#undef __DISPATCH_INDIRECT__
#undef DISPATCH_LINUX_UNAVAILABLE
#define DISPATCH_LINUX_UNAVAILABLE()
#endif

#include <dispatch/dispatch.h>
