// SPDX-License-Identifier: MIT
// Texts for the platform's failures.
//
// The C interface gives a failure as a negative errno only. So that a message
// can still say which object failed and at which step (the bus node, the
// chip's address, the register file), the platform notes that context when it
// fails, and describe() gives it for that status. Each platform call forgets
// an earlier note when it starts, so a note never explains a failure other
// than the one it was made for.
#ifndef LM48560_PLATFORM_ERRORS_H
#define LM48560_PLATFORM_ERRORS_H

namespace platform {

// A clear text for a negative status of a platform call: the note of the
// platform's last failure when it was noted with this status, else the text
// given for the status by word_status(), else the kernel's text of the errno.
// The text stays valid until the next call into the platform.
const char *describe(int status);

// Notes the failure that the platform call is about to return as `status`:
// the formatted text is then what describe(status) gives, so it names the
// object, the step and the cause, e.g. "/dev/i2c-0: cannot open the bus node:
// No such file or directory". Returns `status`. The text is kept in a buffer
// of fixed size (no heap); a longer one is cut short.
int note_failure(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Forgets the noted failure: every platform call starts with it.
void clear_failure();

// Gives `text` (which must outlive the process) as the text of `status` from
// now on, where no note explains it: for a subsystem whose status is no errno
// of the kernel's, or gives one a meaning of its own, so that its failure is
// worded even after later platform calls forgot the note.
void word_status(int status, const char *text);

}  // namespace platform

#endif
