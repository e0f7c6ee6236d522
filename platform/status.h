// The one shape in which a failure travels between the layers.
//
// A Status is ok, or it names what went wrong: its kind (what a caller decides on), the system's
// error number captured at the failing call (errno here, GetLastError on Windows; or one of the
// launcher's own numbers, see system_error.h), the path or peer concerned, and a short context
// ("open", "connect", ...). Callers branch on ok() and kind(); they never compare the number with
// errno values. The numbers shown to the player are chosen where a run ends, not inside.
//
// Pure value type; copyable; thread-safe as any value is.
#pragma once

#include <string>
#include <utility>

#include "platform/system_error.h"

namespace platform {

enum class StatusKind {
  Ok,
  NotFound,    // a file, folder or entry that is not there
  Io,          // a read, write, sync, rename or delete the system refused
  NoSpace,     // the disk is full (or too full for what is asked)
  BadData,     // bytes that do not have the expected form
  Network,     // a name look-up, connect, send or receive that failed
  TimedOut,    // a wait that ran out of time
  Cancelled,   // the player or the caller stopped it
  Refused,     // a check said no: a signature, a size bound, a lock held by another
  Internal,    // anything else
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status Ok() { return Status(); }
  static Status Failure(StatusKind kind, SystemError error, std::string subject = {},
                        std::string context = {}) {
    Status s;
    s.kind_ = kind == StatusKind::Ok ? StatusKind::Internal : kind;
    s.error_ = error;
    s.subject_ = std::move(subject);
    s.context_ = std::move(context);
    return s;
  }
  // A failed system call: the kind follows the error number (ENOENT: NotFound, ENOSPC: NoSpace,
  // other: Io).
  static Status FromSystem(SystemError error, std::string subject = {}, std::string context = {});

  bool ok() const { return kind_ == StatusKind::Ok; }
  StatusKind kind() const { return kind_; }
  SystemError error() const { return error_; }
  const std::string& subject() const { return subject_; }
  const std::string& context() const { return context_; }
  // A failure that carries the system's (or the launcher's) error number: the only kind shown to
  // the player with its number. A check that said no carries none; its caller tells it in words.
  bool HasErrorNumber() const { return !ok() && error_.code != 0; }

  // "text(number)", then " - subject" when there is one; empty when ok.
  std::string Text() const;
  // Marks a status whose result the caller means to drop.
  void IgnoreError() const {}

 private:
  StatusKind kind_ = StatusKind::Ok;
  SystemError error_;
  std::string subject_;
  std::string context_;
};

}  // namespace platform
