/*
 * Turns failures into Error values and Error values into text. A failing libc call enters through
 * from_errno(), which classifies the number with kind_from_errno(), takes the wording from
 * strerror() and hands both to system() along with the raw number. That number is what makes
 * text() differ: errors built without a code show the message alone. Kinds are coarser than errno
 * values, so the stored code is what still tells apart two failures of one kind.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::Interrupted: return "interrupted";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::WouldBlock: return "would block";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::ConnectionAborted: return "connection aborted";
    case ErrorKind::NotConnected: return "not connected";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::AddrNotAvailable: return "address not available";
    case ErrorKind::StorageFull: return "storage full";
    case ErrorKind::FileTooLarge: return "file too large";
    case ErrorKind::IsADirectory: return "is a directory";
    case ErrorKind::NotADirectory: return "not a directory";
    case ErrorKind::DirectoryNotEmpty: return "directory not empty";
    case ErrorKind::JsonParse: return "json parse error";
    case ErrorKind::Service: return "service error";
    case ErrorKind::System: return "system error";
  }
  // Reached only by a value that matches no enumerator, such as one made by a cast. Leaving
  // default out of the switch lets the compiler warn when a new enumerator has no name here.
  return "other";
}

Error Error::system(ErrorKind kind, std::string message, std::uint32_t code) {
  Error e(kind, std::move(message));
  e.code_ = code;
  return e;
}

Error Error::from_errno(int errno_value) {
  // On Linux ENOENT is 2, so the result has the kind NotFound and text() gives "No such file or
  // directory (0x00000002)".
  return system(kind_from_errno(errno_value), std::strerror(errno_value),
                static_cast<std::uint32_t>(errno_value));
}

std::string Error::text() const {
  // Tests whether a code is present, not its value, so a code of 0 is still shown.
  if (!code_) return message_;
  // The longest result is "0x", eight digits and the terminator, 11 bytes in all.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", *code_);
  if (message_.empty()) return hex;
  return message_ + " (" + hex + ")";
}

ErrorKind kind_from_errno(int e) {
  switch (e) {
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::PermissionDenied;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOMEM: return ErrorKind::OutOfMemory;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so a case of its own would be a duplicate
    // label there.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EPIPE: return ErrorKind::BrokenPipe;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case ENOSPC:
    case EDQUOT: return ErrorKind::StorageFull;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

}  // namespace platform
