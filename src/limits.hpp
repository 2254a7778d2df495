// Every size, count and time limit of keelpost, in one table, each with why it is that number.
// The libraries below the program know none of them: a library that enforces a limit takes it
// from its caller, and the program passes the values from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#ifndef KEELPOST_STALL_SECONDS
#error "KEELPOST_STALL_SECONDS, the stall limit, is set by the build"
#endif

namespace keelpost::limits {

// ---- Requests --------------------------------------------------------------------------------

// How long a request may go without progress before it fails: the connection (with the proxy's
// tunnel and the TLS handshake) not made, or no byte of the answer received. Chosen when the
// program is built (KEELPOST_STALL_SECONDS, 300 unless told), so that a silent server cannot hold
// a run, and every run after it, while a slow link or a busy proxy gets its time. Time spent
// waiting for the program itself to take the body is not counted. A signature, which is small,
// gets this much for its whole request.
inline constexpr std::chrono::seconds kStallLimit{KEELPOST_STALL_SECONDS};

// Redirects followed for one request; the tenth redirect answer fails it. The update server and
// its mirrors need one or two; a chain longer than nine is a loop.
inline constexpr int kRedirectLimit = 9;

// The longest URL sent; a longer one fails the request before anything is sent. libcurl builds
// each request in a buffer of 1 MiB at most and reports one that does not fit as a lack of
// memory: this leaves room for the request's line and headers beside the URL.
inline constexpr std::size_t kLongestUrl = 1000 * 1000;

// What the client takes of a body before it waits for the program to take it: chunks are
// coalesced up to this while the program writes the previous one, and with two such buffers per
// transfer, memory stays flat whatever the body's size.
inline constexpr std::size_t kChunkCapacity = 256 * 1024;

// ---- Files -----------------------------------------------------------------------------------

// The piece in which a file is read (to hash it, or to feed a patch to its decoder) and in which
// a body is handed to the hashing thread: large enough that a system call or a wake-up is rare
// beside the bytes it moves, small enough that the few buffers of it stay a small part of memory.
inline constexpr std::size_t kBlockSize = 256 * 1024;

// version.txt makes the package's URL, so what it holds is refused beyond the longest URL sent:
// a longer text could not be asked for anyway.
inline constexpr std::uint64_t kVersionLimit = kLongestUrl;

// A signature is a few short lines (a few hundred bytes with its comments); a body or a kept file
// larger than this is refused without being read, so that a hostile server cannot fill memory.
inline constexpr std::size_t kSignatureLimit = 8 * 1024;
static_assert(kSignatureLimit % 1024 == 0, "the messages name it in KiB");

// The freshness statement names each package the update server holds in a line of some 160
// bytes (its path and its hash): room for some 400 packages, far more than a server holds, and a
// body larger than this is refused without being read.
inline constexpr std::size_t kStatementLimit = 64 * 1024;
static_assert(kStatementLimit % 1024 == 0, "the messages name it in KiB");

// The record of a cut download is a few short lines (a URL, a length, a validator); one larger
// than this was not written by keelpost and is not read.
inline constexpr std::uint64_t kRecordLimit = 4096;

// The longest validator (an ETag or an HTTP date) that is remembered for a resumption: both are
// far shorter from any server, and a longer one is not worth a record.
inline constexpr std::size_t kLongestValidator = 256;

// A transfer never leaves the volume that receives its body with less than a share of its size
// free: room for the service, its logs and the system to go on working after an update. A share
// keeps a small volume usable (a 1 MiB package fits on 64 MiB), within a floor that is room
// enough for logs, and a ceiling that is plenty on any volume, however large.
inline constexpr std::uint64_t kKeptFreePercent = 5;
inline constexpr std::uint64_t kKeptFreeFloor = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kKeptFreeCeiling = std::uint64_t{256} << 20;
static_assert(kKeptFreeFloor % (1 << 20) == 0 && kKeptFreeCeiling % (1 << 20) == 0,
              "the messages name what stays free in MiB");

// ---- Jars: the patches between their expanded forms ------------------------------------------

// The most entries a jar may have to be patched through its expanded form: as many as a zip holds
// without zip64 (whose count field is 16 bits, and 0xffff defers to zip64), which no real jar comes
// near (vnu.jar has 14,286). The rebuild keeps a few hundred bytes of description per entry.
inline constexpr std::uint64_t kJarEntries = 0xfffe;

// There is no limit of nesting: an archive inside a jar is one entry's bytes, never opened.

// The longest name of an entry that is read: longer than any path a file system or a class
// loader takes, far shorter than the 64 KiB the format allows.
inline constexpr std::uint64_t kJarNameBytes = 4096;

// The expanded entries of a jar may hold at most this many times the jar's own length. Real jars
// expand two to five times (classes, text); deflate can reach a thousand times on a run of one
// byte, which only a zip made to harm would hold. The rebuild holds in memory at most the
// expanded content of the entries a patch brings and of those it refers to, so this bounds it.
inline constexpr std::uint64_t kJarExpansionFactor = 32;

// Threads that deflate the changed entries of a jar at once: more than the few a release changes
// would sit idle, and the work is over in well under a second.
inline constexpr unsigned kJarWorkers = 8;

// ---- Times -----------------------------------------------------------------------------------

// How far the freshness statement's signing machine and this one may disagree on the time,
// either way: a statement is believed until this long after it expires, and refused as made in
// the future only when it was signed more than this after this machine's time. Clocks kept by
// the system's time service agree within seconds; an hour also covers one set by hand, while it
// stays small beside the days a statement holds.
inline constexpr std::uint64_t kClockSkewSeconds = 3600;
static_assert(kClockSkewSeconds % 3600 == 0, "the messages name it in hours");

// ---- Names and messages ----------------------------------------------------------------------

// How many bytes of the installed package's BLAKE2b-512 hash name the patch that starts from it
// (as 32 hex digits): 128 bits tell any two releases apart, and the name stays short. The update
// server names its patches the same way.
inline constexpr std::size_t kPatchNameHashBytes = 16;

// How many bytes of a text from outside a message quotes (a URL built from version.txt, a name
// from a signature) before it cuts the rest: a whole URL or name of any real length, and not so
// long that it buries the line it stands in.
inline constexpr std::size_t kMaxQuotedBytes = 300;

}  // namespace keelpost::limits
