#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The I/O kinds the application distinguishes, plus the three non-I/O kinds.
enum class ErrorKind {
  Other,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  WriteZero,
  Unsupported,
  OutOfMemory,
  WouldBlock,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  StorageFull,
  FileTooLarge,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  // Not I/O:
  JsonParse,
  Service,
  System,
};

std::string_view kind_name(ErrorKind kind);

// One failure: the exact message, its kind and, for failing system calls, the system's code.
class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An I/O error of the kind "other": the code words and sentences of the application.
  static Error other(std::string message) { return Error(ErrorKind::Other, std::move(message)); }
  // A failing system call: its message is the system's text; the display adds the code.
  static Error system(ErrorKind kind, std::string message, std::uint32_t code);
  // A failing libc call, from its errno value.
  static Error from_errno(int errno_value);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<std::uint32_t> code() const { return code_; }

  // "The text of the error": the message, and for system errors " (0x" + eight upper-case hex digits + ")".
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<std::uint32_t> code_;
};

ErrorKind kind_from_errno(int errno_value);

}  // namespace platform
