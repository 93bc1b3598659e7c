// The native support layer shared by every extension of dravina._core.
//   ref.hpp     owning and borrowed references; guarded entry points
//   errors.hpp  the shared message formats and number conversions
//   args.hpp    declarative argument parsing
//   module.hpp  module definition, live namespace lookups, heap types
//   state.hpp   a module's names, constants and kept objects, declared once
//   coro.hpp    coroutine functions written as C++20 coroutines
//   forward.hpp coroutines that are a single await, with no frame
//   fields.hpp  dealloc, traverse and clear from one field list
//   record.hpp  the generic record type (a slotted dataclass in C++)
//   annotated.hpp  methods that carry __annotations__
#pragma once
#include "ref.hpp"
#include "errors.hpp"
#include "args.hpp"
#include "module.hpp"
#include "state.hpp"
#include "coro.hpp"
#include "forward.hpp"
#include "fields.hpp"
#include "record.hpp"
#include "annotated.hpp"

// A guarded METH_FASTCALL | METH_KEYWORDS function for a PyMethodDef.
#define NAT_FASTKW(fn) NAT_METH(fn)
