// The model library's error. It is the tensor library's error value (a message with a chain of
// context whose root cause may be an I/O error of a kind), so converting between the two keeps
// every message; the one conversion with an effect is flattening an I/O failure so that the
// library reports it as a single I/O error carrying the whole text.
#pragma once

#include "errors/error.h"

namespace zorv {

using Error = errors::Error;
template <typename T>
using Result = errors::Result<T>;
using Status = errors::Status;

// From a tensor-library error: an error whose root cause is an I/O error becomes one I/O error of
// the same kind whose message is the full text of the given error, context included; any other
// error passes unchanged.
Error from_tensor_error(Error e);
// To a tensor-library error: unchanged (the two share one representation).
inline Error to_tensor_error(Error e) { return e; }

}  // namespace zorv
