// Telling the host's own unwinding from our exceptions, inside a catch-all.
#pragma once

#include <exception>

namespace quorvane {

// Inside a `catch (...)`: true when what unwinds is no exception of ours but the host's own
// unwinding, above all the forced unwind of a thread it ends inside the log callback (pthread_exit,
// as an interpreter does while it shuts down). The handler must let it through with `throw;`: one
// that swallows it aborts the process. libstdc++ gives such foreign exceptions no exception_ptr.
// (Catching abi::__forced_unwind by reference says the same, but binds a reference to no object,
// which the undefined-behaviour sanitizer reports.)
inline bool HostUnwinding() { return !std::current_exception(); }

}  // namespace quorvane
