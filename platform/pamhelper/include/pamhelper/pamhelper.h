// The password helper: the one piece of root code that a worker can reach.
//
// `keywarden serve` starts it with Start() while it is still root, before any
// worker runs. The helper is a child process that keeps root's rights and
// does one thing: for each well-formed request it runs PAM's "auth" and
// "account" steps of the service "keywarden" and answers one verdict. A
// worker, which runs as the service account, reads no password database and
// holds no privileged group; it reaches the helper only through the
// descriptor that Start() returns.
//
// Protocol (all on Unix SOCK_SEQPACKET sockets, so a message is read whole
// or not at all). The descriptor from Start() is a door shared by every
// worker. A request is one message on the door:
//
//   "KWP1"  name length (2 bytes, big-endian)  password length (2 bytes)
//   name    password
//
// with exactly one descriptor attached (SCM_RIGHTS): the requester's end of a
// fresh SOCK_SEQPACKET pair, on which the helper writes the one-byte verdict
// and which it then closes. Every request brings its own answer channel, so
// two workers asking at once can never read each other's verdicts.
// The name is 1 to kMaxName bytes without control characters, the password
// 1 to kMaxPassword bytes without NUL; the lengths must add up to the
// message's size exactly. Anything else (short, long or truncated message,
// wrong magic, no or several descriptors, a descriptor that is not a
// SOCK_SEQPACKET socket) is refused before PAM sees it: kMalformed on the
// answer channel when there is one, nothing otherwise.
//
// Threads: Check() may be called from any thread; each call uses its own
// answer channel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace keywarden::pamhelper {

inline constexpr char kPamService[] = "keywarden";
// The helper's process name (/proc/PID/comm, ps).
inline constexpr char kProcessName[] = "keywarden-pam";
inline constexpr size_t kMaxName = 256;
inline constexpr size_t kMaxPassword = 512;  // Linux-PAM's PAM_MAX_RESP_SIZE
inline constexpr size_t kHeaderSize = 8;
// How long the helper lets one PAM run take before it ends that run, and
// how long a worker waits for a verdict (a little longer, so that a verdict
// on time is never missed).
inline constexpr int kCheckSeconds = 30;
inline constexpr int kWaitSeconds = kCheckSeconds + 5;

// The one-byte verdicts. Their values are the bytes on the wire.
enum class Verdict : unsigned char {
  kAccepted = 'A',     // password right and the account may sign in now
  kRefused = 'R',      // wrong password or unknown account
  kUnusable = 'U',     // password right, but the account step refused it (expired, locked)
  kUnavailable = 'E',  // PAM could not run the stack, or the helper cannot be reached
  kMalformed = 'M',    // the request broke the framing; PAM was not run
};

// A readable word for logs ("accepted", "refused", ...).
const char* VerdictName(Verdict verdict);

struct Helper {
  int door = -1;  // the worker side: every worker's requests go here
  pid_t pid = -1; // the helper process, a child of the caller, who reaps it
};

// Starts the helper as a child of the calling process, which should be root
// (the helper runs PAM with the rights it inherits) and must not have started
// threads yet (the child is forked without exec). `pam_confdir` is the
// package's PAM folder: its "keywarden" file is the stack when the folder
// and the file belong to the helper's user and nobody else may write them
// (otherwise every check answers kUnavailable and the helper says why on
// standard error); when the folder or the file is missing the system's PAM
// configuration holds. Each check opens the folder without following a
// symbolic link and judges the folder and the file it opened, so a stack
// written after the start is used, and one that someone else could have
// written is not.
//
// On success returns true, fills `*helper` and records the door for
// WorkerDoor() in this process (forked workers inherit both). The door is
// close-on-exec; a worker that execs passes it on itself and calls
// SetWorkerDoor(). The helper ends when every copy of the door is closed or
// when its parent ends. On failure returns false with `*error` set and
// starts nothing.
bool Start(const std::string& pam_confdir, Helper* helper, std::string* error);

// The door recorded by Start() or SetWorkerDoor() in this process; -1 when
// there is none (a development run, or a test calling PAM in process).
int WorkerDoor();
void SetWorkerDoor(int door);

// Asks the helper behind `door` about `name` and `password`. Waits at most
// kWaitSeconds. A name or password outside the bounds above is kRefused
// without asking (no account has such a name, and PAM would cut such a
// password). kUnavailable when the helper cannot be reached or does not
// answer in time; `*detail`, when not null, then says why (never any of the
// password).
Verdict Check(int door, const std::string& name, const std::string& password,
              std::string* detail = nullptr);

// Runs the "auth" then the "account" step in this process, as the helper's
// child does. `confdir_fd` is an open folder holding the stack, or -1 for
// the system's configuration; `remote_addr`, when not empty, is told to the
// modules as PAM_RHOST. PAM's own delay after a failure is switched off.
// `*detail` gets PAM's text for the outcome. Never kMalformed.
Verdict RunPam(int confdir_fd, const std::string& name, const std::string& password,
               const std::string& remote_addr, std::string* detail);

// Decoding of one request message, for the helper and its tests: true when
// `message` (of `size` bytes) is well formed, with the fields filled.
struct Request {
  std::string name;
  std::string password;
};
bool DecodeRequest(const unsigned char* message, size_t size, Request* request);
// The message for `name` and `password`; empty when they are out of bounds.
std::string EncodeRequest(const std::string& name, const std::string& password);

}  // namespace keywarden::pamhelper
