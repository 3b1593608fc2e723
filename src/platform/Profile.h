#pragma once
// Private-profile (INI) files: "[section]" lines followed by "key=value" lines.
// Section and key names match without regard to ASCII case; white space around
// names and values is ignored; one pair of matching quotes around a value is
// removed. A UTF-8 byte-order mark at the very start of the file (as some
// editors save it) is passed over when reading and kept when writing. Bytes
// are passed through unchanged, so values may hold CP932 text.
// Every call reads the file afresh; there is no cache.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Largest settings file that is read, in bytes; a bigger file counts as unreadable.
inline constexpr std::size_t kMaxProfileBytes = 16 * 1024 * 1024;

// Why the file at `path` cannot be read: 0 when it can, and also when it does
// not exist (the first start); otherwise the errno value (EFBIG for a file
// over kMaxProfileBytes, EISDIR for a folder, EACCES, ...). Every getter below
// then gives its default.
int ProfileReadProblem(const std::string& path);

// The integer value of `key` in `section` of the file at `path`. A missing
// file, section or key, or a key with an empty value, gives `def`. Otherwise
// the value is read like atoi: optional blanks, an optional sign and the
// decimal digits up to the first other character ("12abc" is 12, "abc" is 0);
// a number beyond the range of int gives INT_MAX or INT_MIN.
int ProfileGetInt(const char* section, const char* key, int def, const std::string& path);

// The text value of `key` in `section` of the file at `path`, or `def` (nullptr
// means "") when the file, section or key is missing or the file cannot be
// read. A key present with an empty value gives "". The result holds at most
// `bufferSize` - 1 bytes, as a caller's buffer of that size would.
std::string ProfileGetString(const char* section, const char* key, const char* def,
                             std::size_t bufferSize, const std::string& path);

// Sets `key` in `section` of the file at `path` to `value`, keeping every other
// line of the file as it is. A key that already reads as `value` keeps its
// line as it is (its quotes and blanks included); another existing key gets
// its value replaced in place; a missing key is added after the last
// non-blank line of its section; a missing section is added at the end of the
// file; a missing file is created.
// A symbolic link (or a chain of them) stays: the file it leads to is written.
// That file is replaced atomically, with its owner, group and permission bits
// kept, where its folder lets a new file be made and the new file can be given
// that owner and group; where not, and where the file has more than one hard
// link, the existing file is rewritten in place (its space reserved first, so
// that a full disk changes nothing; only a crash during the write can leave it
// partly new). Returns false with errno set when the file cannot be read or
// written (EINVAL for a name or a changed value holding a line break, a key
// holding '=' or starting with '[' after any blanks, or a section holding
// ']'); the file is left untouched then.
bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const std::string& path);

// One key of a section with its value: an edit for ProfileWriteStrings (where
// the value counts whole, NUL bytes included, and a section or key holding a
// NUL byte is refused), or an entry that ProfileGetSection found.
struct ProfileEntry {
    std::string section;
    std::string key;
    std::string value;

    bool operator==(const ProfileEntry&) const = default;
};

// Makes every edit of `edits`, in their order, to the file at `path`, giving
// byte for byte the file that one ProfileWriteString call per edit would
// give, but with one read of the file and one commit of the result (one write,
// one fsync, one rename; or one rewrite in place where ProfileWriteString
// rewrites in place). An edit whose key already reads as its value changes
// nothing, so that a value read from the file is written back exactly as the
// file holds it (even one that could not be written anew, such as one holding
// a bare CR). An edit that ProfileWriteString would refuse (EINVAL) is skipped
// and the others are made; when nothing is left to change, the file is not
// touched. Returns false with errno set by the first edit that failed, in their
// order (EINVAL for a skipped one; the read's or the commit's errno for the
// others, which are then all lost).
bool ProfileWriteStrings(const std::vector<ProfileEntry>& edits, const std::string& path);

// The keys of the first section named `section` in the file at `path`, in
// the order of their lines, each with its name as spelled there (trimmed) and
// its value as ProfileGetString gives it (no buffer limit). A key set twice
// shows twice. Empty when the file cannot be read or has no such section.
std::vector<ProfileEntry> ProfileGetSection(const char* section, const std::string& path);

// True when the file at `path`, followed through its symbolic links, is a
// regular file that this process may not write for its permissions (root may
// write any file). A missing file, or a path that cannot be followed, is not.
bool ProfileIsReadOnly(const std::string& path);

// True when the file at `path`, followed through its symbolic links, is a
// regular file without any write permission bit (such as mode 0444): kept
// from writes on purpose, whoever may pass over that. A missing file, or a
// path that cannot be followed, is not.
bool ProfileHasNoWriteBits(const std::string& path);

// The number (from 1) of the first line of the file at `path` that goes on
// after a carriage return that no line feed follows (a file saved with the
// bare CR line ends of old Macs): such a CR ends no line, so what follows it is
// read as part of the same line. Blanks alone after it do not count. Nothing
// when there is no such line or the file cannot be read.
std::optional<std::size_t> ProfileBareCrLine(const std::string& path);
