/*
 * Folds an I/O error's whole context chain into one message.
 */
#include "error.h"

namespace zorv {

Error from_tensor_error(Error e) {
  if (auto kind = e.io_kind(); kind && e.depth() > 1) return Error::io(*kind, e.to_string());
  return e;
}

}  // namespace zorv
