/*
 * Turns an operating system error number into an IoError: four numbers map to three specific
 * kinds, the rest become kOther, and the text comes from strerror in either case.
 */
#include "crates/marrel-error/io_error.h"

#include <cerrno>
#include <cstring>

namespace marrel {

IoError IoError::FromErrno(int error_number) {
  Kind kind = Kind::kOther;
  switch (error_number) {
    case ENOENT: kind = Kind::kNotFound; break;
    case EACCES:
    case EPERM: kind = Kind::kPermissionDenied; break;
    case EINVAL: kind = Kind::kInvalidInput; break;
    default: break;
  }
  return IoError(kind, std::strerror(error_number));
}

}  // namespace marrel
