// An autorelease pool around a call into a system framework. On macOS a
// framework may hand back autoreleased Objective-C objects, even from a C
// call, and a command-line program's threads have no pool of their own: what
// is autoreleased without one leaks, and the runtime reports it. The layer
// keeps its own calls inside pools; the program's own calls into a framework
// (the consent library's function, found by name) go through here.
#pragma once

#include <type_traits>
#include <utility>

namespace platform {

// Runs run(context) inside a new autorelease pool, which is drained when it
// returns. run must not throw.
void runInAutoreleasePool(void (*run)(void* context), void* context);

// Where there is no Objective-C runtime (Linux and the fake layer), a pool
// only counts: how many are open on the calling thread, so that the fake can
// tell a call made outside one.
int openAutoreleasePools();

// Calls call() inside an autorelease pool and returns what it returns. The
// callable may be an lvalue, a const lvalue or an rvalue: the pool is handed
// a context that holds a reference to it, never a pointer to the callable's
// own type, which would be a pointer to a reference for an lvalue and would
// lose const for a const one.
template <typename Call>
auto inAutoreleasePool(Call&& call) -> std::invoke_result_t<Call&> {
  using Result = std::invoke_result_t<Call&>;
  if constexpr (std::is_void_v<Result>) {
    struct Context {
      Call& call;
    } context{call};
    runInAutoreleasePool([](void* raw) { static_cast<Context*>(raw)->call(); },
                         &context);
  } else {
    struct Context {
      Call& call;
      Result result{};
    } context{call};
    runInAutoreleasePool(
        [](void* raw) {
          auto& own = *static_cast<Context*>(raw);
          own.result = own.call();
        },
        &context);
    return std::move(context.result);
  }
}

}  // namespace platform
