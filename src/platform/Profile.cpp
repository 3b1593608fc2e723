#include "platform/Profile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Bytes asked of read() at a time while loading a file.
constexpr std::size_t kReadChunk = 64 * 1024;
// Temporary names tried beside the file before a save gives up.
constexpr int kTempNameTries = 100;
// Symbolic links followed from the settings path to its file (the kernel's
// own limit, beyond which it reports ELOOP).
constexpr int kMaxLinkHops = 40;
// Line end of a file that has none yet.
constexpr std::string_view kNewFileLineEnd = "\r\n";
// The UTF-8 byte-order mark that some editors put at the start of a file.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// ---- The file as bytes -------------------------------------------------

struct FileImage {
    std::string bytes;
    bool exists = false;  // false for a missing file, which reads as empty
    mode_t mode = 0;      // permission bits of an existing file
    uid_t owner = 0;      // its owner and group, which a replacement keeps
    gid_t group = 0;
    nlink_t links = 0;    // its hard links: more than one keep it from being replaced
};

// open() that retries when a signal interrupts it.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Appends what is left of `fd` to `out`; false with errno on a read error or
// when the file grows beyond kMaxProfileBytes.
bool ReadRest(int fd, std::string& out) {
    for (;;) {
        const std::size_t have = out.size();
        if (have > kMaxProfileBytes) {
            errno = EFBIG;
            return false;
        }
        out.resize(have + kReadChunk);
        const ssize_t n = ::read(fd, out.data() + have, kReadChunk);
        const int err = errno;
        out.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n == 0) return true;
        if (n < 0 && err != EINTR) {
            errno = err;
            return false;
        }
    }
}

// True for a regular file within the size limit; otherwise false with errno
// set (EISDIR for a folder, EFBIG for a file too big to be read at all).
bool IsPlainFile(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxProfileBytes) {
        errno = EFBIG;
        return false;
    }
    return true;
}

// Reads the whole file at `path` into `image`. A missing file gives an empty
// image; false with errno when the file exists but cannot be read.
bool LoadFileImage(const std::string& path, FileImage& image) {
    // O_NONBLOCK: a FIFO of that name would otherwise block the open until a writer comes.
    const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && IsPlainFile(st) && ReadRest(fd, image.bytes);
    const int err = errno;
    ::close(fd);
    errno = err;
    image.exists = ok;
    image.mode = st.st_mode & 07777;
    image.owner = st.st_uid;
    image.group = st.st_gid;
    image.links = st.st_nlink;
    return ok;
}

// ---- Lines -----------------------------------------------------------

enum class LineKind { Other, Section, Key };

struct ProfileLine {
    std::string_view text;  // the line without its line end
    std::string_view end;   // "\r\n", "\n", or empty (at the text's end) on a last line without one
    LineKind kind = LineKind::Other;
    std::string_view name;  // section or key name, trimmed
    std::string_view rest;  // key lines: from the first non-blank after '=' to the line's end
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Sets kind, name and rest of `line`: "[name]" opens a section, "name=value"
// is a key; comments (';' or '#' first), blank lines and anything else are Other.
void Classify(ProfileLine& line) {
    const std::string_view t = TrimLeft(line.text);
    if (t.empty() || t.front() == ';' || t.front() == '#') return;
    if (t.front() == '[') {
        const std::size_t close = t.find(']');
        if (close == std::string_view::npos) return;
        line.kind = LineKind::Section;
        line.name = Trim(t.substr(1, close - 1));
        return;
    }
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return;
    line.kind = LineKind::Key;
    line.name = TrimRight(t.substr(0, eq));
    line.rest = TrimLeft(t.substr(eq + 1));
}

// The line of `content` that starts at `pos`.
ProfileLine CutLine(std::string_view content, std::size_t pos) {
    ProfileLine line;
    const std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
        line.text = content.substr(pos);
        line.end = content.substr(content.size());
        return line;
    }
    const std::size_t textEnd = (nl > pos && content[nl - 1] == '\r') ? nl - 1 : nl;
    line.text = content.substr(pos, textEnd - pos);
    line.end = content.substr(textEnd, nl + 1 - textEnd);
    return line;
}

// Length of the byte-order mark at the start of `content`: 0 when it has none.
std::size_t BomLength(std::string_view content) { return content.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0; }

// Splits `content` into classified lines that point into it; a byte-order
// mark at its start belongs to no line, so that a header right after it counts.
std::vector<ProfileLine> SplitLines(std::string_view content) {
    std::vector<ProfileLine> lines;
    for (std::size_t pos = BomLength(content); pos < content.size();) {
        ProfileLine line = CutLine(content, pos);
        Classify(line);
        pos += line.text.size() + line.end.size();
        lines.push_back(line);
    }
    return lines;
}

// The line end the file uses, taken from its first line; CRLF for a file without one.
std::string_view LineEndOf(const std::vector<ProfileLine>& lines) {
    if (lines.empty() || lines.front().end.empty()) return kNewFileLineEnd;
    return lines.front().end;
}

// ---- Lookup ----------------------------------------------------------

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names match without regard to ASCII case; other bytes (CP932 included) must be equal.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Line indexes of a section: its header, and one past its last line.
struct Span {
    std::size_t header;
    std::size_t end;
};

// The first section named `section`, or nothing.
std::optional<Span> FindSection(const std::vector<ProfileLine>& lines, std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != LineKind::Section || !SameName(lines[i].name, section)) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && lines[end].kind != LineKind::Section) ++end;
        return Span{i, end};
    }
    return std::nullopt;
}

// Index of the first line of `span` that sets `key`, or nothing.
std::optional<std::size_t> FindKey(const std::vector<ProfileLine>& lines, Span span, std::string_view key) {
    for (std::size_t i = span.header + 1; i < span.end; ++i)
        if (lines[i].kind == LineKind::Key && SameName(lines[i].name, key)) return i;
    return std::nullopt;
}

// `value` without one pair of matching quotes ("..." or '...') around it.
std::string_view Unquote(std::string_view value) {
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                        value.back() == value.front();
    return quoted ? value.substr(1, value.size() - 2) : value;
}

// The value of the key line `line`, trimmed and unquoted.
std::string ValueOf(const ProfileLine& line) { return std::string(Unquote(TrimRight(line.rest))); }

// The value of `key` in `section` of the file, trimmed and unquoted; nothing
// when the file cannot be read or has no such key.
std::optional<std::string> LookUp(const char* section, const char* key, const std::string& path) {
    FileImage image;
    if (!section || !key || !LoadFileImage(path, image)) return std::nullopt;
    const std::vector<ProfileLine> lines = SplitLines(image.bytes);
    const std::optional<Span> span = FindSection(lines, section);
    const std::optional<std::size_t> at = span ? FindKey(lines, *span, key) : std::nullopt;
    if (!at) return std::nullopt;
    return ValueOf(lines[*at]);
}

// atoi without its undefined overflow: blanks, a sign and the leading decimal
// digits, held to the range of int.
int LeadingInt(std::string_view v) {
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    v = TrimLeft(v);
    const bool negative = !v.empty() && v.front() == '-';
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
    long long n = 0;
    for (; !v.empty() && v.front() >= '0' && v.front() <= '9'; v.remove_prefix(1))
        n = std::min(n * 10 + (v.front() - '0'), kLimit);
    return static_cast<int>(negative ? std::max(-n, static_cast<long long>(INT_MIN))
                                     : std::min(n, static_cast<long long>(INT_MAX)));
}

// ---- Editing ---------------------------------------------------------

// Byte offset of `part`, a view into `content`.
std::size_t OffsetOf(const std::string& content, std::string_view part) {
    return static_cast<std::size_t>(part.data() - content.data());
}

std::string KeyLine(std::string_view key, std::string_view value, std::string_view eol) {
    std::string line(key);
    line += '=';
    line += value;
    line += eol;
    return line;
}

// `content` with the value of the key line `line` replaced; the line's key
// spelling and its blanks before the value stay.
std::string ReplaceValue(const std::string& content, const ProfileLine& line, std::string_view value) {
    const std::size_t from = OffsetOf(content, line.rest);
    const std::size_t to = OffsetOf(content, line.text) + line.text.size();
    std::string out = content;
    out.replace(from, to - from, value);
    return out;
}

// Index of the last non-blank line of `span` (the header when there is no other).
std::size_t LastNonBlank(const std::vector<ProfileLine>& lines, Span span) {
    std::size_t i = span.end - 1;
    while (i > span.header && Trim(lines[i].text).empty()) --i;
    return i;
}

// `content` with a key line added right after the line `after`.
std::string InsertKeyAfter(const std::string& content, const ProfileLine& after, std::string_view eol,
                           std::string_view key, std::string_view value) {
    std::string entry(after.end.empty() ? eol : std::string_view());
    entry += KeyLine(key, value, eol);
    std::string out = content;
    out.insert(OffsetOf(content, after.end) + after.end.size(), entry);
    return out;
}

// `content` with a new section holding one key added at its end.
std::string AppendSection(const std::string& content, std::string_view eol, std::string_view section,
                          std::string_view key, std::string_view value) {
    std::string out = content;
    // A last line without its line end gets one; a byte-order mark alone is no line.
    if (out.size() > BomLength(out) && out.back() != '\n') out += eol;
    out += '[';
    out += section;
    out += ']';
    out += eol;
    out += KeyLine(key, value, eol);
    return out;
}

// True when `key` in `section` of `content` reads as `value` already.
bool AlreadySet(const std::string& content, std::string_view section, std::string_view key, std::string_view value) {
    const std::vector<ProfileLine> lines = SplitLines(content);
    const std::optional<Span> span = FindSection(lines, section);
    const std::optional<std::size_t> at = span ? FindKey(lines, *span, key) : std::nullopt;
    return at && ValueOf(lines[*at]) == value;
}

// `content` with `key` in `section` set to `value`.
std::string WithValue(const std::string& content, std::string_view section, std::string_view key,
                      std::string_view value) {
    const std::vector<ProfileLine> lines = SplitLines(content);
    const std::string_view eol = LineEndOf(lines);
    const std::optional<Span> span = FindSection(lines, section);
    if (!span) return AppendSection(content, eol, section, key, value);
    if (const std::optional<std::size_t> at = FindKey(lines, *span, key))
        return ReplaceValue(content, lines[*at], value);
    return InsertKeyAfter(content, lines[LastNonBlank(lines, *span)], eol, key, value);
}

// A line break would split the entry; '=' in a key or ']' in a section name
// would make it read back as something else; a key that starts with '[' would
// give a line that reads as a section header, hiding a same-named section
// after it; a NUL byte in a name would make it another name for C strings.
bool IsWritableEntry(std::string_view section, std::string_view key, std::string_view value) {
    const auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    const auto holds = [](std::string_view s, char c) { return s.find(c) != std::string_view::npos; };
    const std::string_view keyText = TrimLeft(key);
    return !breaks(section) && !breaks(key) && !breaks(value) && !holds(section, '\0') && !holds(key, '\0') &&
           !holds(key, '=') && !holds(section, ']') && (keyText.empty() || keyText.front() != '[');
}

// ---- Atomic replacement ----------------------------------------------

// Writes all of `bytes` to `fd`; false with errno on failure.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// fsync() that retries when a signal interrupts it.
bool SyncRetrying(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Creates a new empty file with permission bits `mode` (less the umask)
// beside `path` (same folder, so that rename() can replace `path` with it) and
// returns its descriptor, or -1 with errno.
int CreateTempBeside(const std::string& path, std::string& tempPath, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    for (int i = 0; i < kTempNameTries; ++i) {
        tempPath = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const int fd = OpenRetrying(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename in the folder of `path` survive a power loss; when this
// fails only that guarantee is lost, the file itself is complete.
void SyncFolder(const std::string& path) {
    const int fd = OpenRetrying(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    SyncRetrying(fd);
    ::close(fd);
}

// Gives the new file `fd` the owner, group and permission bits of the file it
// replaces; false with errno (EPERM where this user may not give it them).
bool TakeOverOwnership(int fd, const FileImage& old) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Changing the owner clears the set-user-ID and set-group-ID bits: the mode comes after.
    const bool same = st.st_uid == old.owner && st.st_gid == old.group;
    return (same || ::fchown(fd, old.owner, old.group) == 0) && ::fchmod(fd, old.mode) == 0;
}

// Puts `bytes` in place of the file at `path` with one rename, so that anyone
// (a crash included) sees either the old file or the new one, never a part.
// The new file takes over the old one's owner, group and mode before a byte
// is written to it; a new settings file gets mode 0666 less the umask.
bool ReplaceFile(const std::string& path, std::string_view bytes, const FileImage& old) {
    std::string tempPath;
    const int fd = CreateTempBeside(path, tempPath, old.exists ? 0600 : 0666);
    if (fd < 0) return false;
    bool ok = (!old.exists || TakeOverOwnership(fd, old)) && WriteAll(fd, bytes) && SyncRetrying(fd);
    int err = errno;
    // close() is not retried: on Linux the descriptor is released even when it reports EINTR.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tempPath.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tempPath.c_str());
        errno = err;
        return false;
    }
    SyncFolder(path);
    return true;
}

// ---- Writing where the file cannot be replaced ---------------------------

// Reserves the disk space of a file that grows from `from` to `to` bytes, so
// that a full disk or quota shows before any byte of it changes. A file
// system that cannot reserve space is written without.
bool ReserveSpace(int fd, off_t from, off_t to) {
    if (to <= from) return true;
    int rc;
    do rc = ::fallocate(fd, 0, from, to - from);
    while (rc != 0 && errno == EINTR);
    return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// Writes all of `bytes` at offset 0 of `fd`; false with errno on failure.
bool WriteAllAtStart(int fd, std::string_view bytes) {
    off_t at = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// Rewrites the existing file at `path` in place with `bytes`, for a file that
// cannot be replaced by a new one: the space is reserved first, then the whole
// content is written over the old one from its start, the file is cut to its
// new length and synced. Only a crash in the middle of this leaves a file
// that is partly new (and, when it shrank, ends with old bytes).
bool RewriteInPlace(const std::string& path, std::string_view bytes) {
    const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const off_t size = static_cast<off_t>(bytes.size());
    bool ok = ::fstat(fd, &st) == 0 && IsPlainFile(st) && ReserveSpace(fd, st.st_size, size) &&
              WriteAllAtStart(fd, bytes) && ::ftruncate(fd, size) == 0 && SyncRetrying(fd);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok;
}

// The file a settings path stands for: the path itself, or where its chain
// of symbolic links ends (relative links count from the link's folder). That
// file may not exist yet. Nothing with errno (ELOOP for a loop) when the
// chain cannot be followed.
std::optional<std::string> FileBehindLinks(std::string path) {
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        path = (!target.empty() && target.front() == '/') ? target : FolderOf(path) + "/" + target;
    }
    errno = ELOOP;
    return std::nullopt;
}

// A folder that refuses new files (its permission bits, or a sticky folder
// that keeps others from replacing the file) still lets its files be written,
// and so does a file whose owner or group this user may not give a new file.
bool ReplacementRefused(int err) { return err == EACCES || err == EPERM; }

// Writes `bytes` as the new content of the settings file at `path`: through
// its symbolic links to their target, which is replaced whole with one rename
// where its folder allows and its owner can be kept, and rewritten in place
// where not, or where it has other hard links (a new file would leave them
// with the old content).
bool StoreFile(const std::string& path, std::string_view bytes, const FileImage& old) {
    const std::optional<std::string> file = FileBehindLinks(path);
    if (!file) return false;
    if (old.exists && old.links > 1) return RewriteInPlace(*file, bytes);
    if (ReplaceFile(*file, bytes, old)) return true;
    const int err = errno;
    if (!ReplacementRefused(err) || !old.exists) {
        errno = err;
        return false;
    }
    if (RewriteInPlace(*file, bytes)) return true;
    // The file refuses too: the folder's refusal is the answer.
    if (errno == EACCES || errno == EPERM) errno = err;
    return false;
}

}  // namespace

int ProfileReadProblem(const std::string& path) {
    FileImage image;
    return LoadFileImage(path, image) ? 0 : errno;
}

int ProfileGetInt(const char* section, const char* key, int def, const std::string& path) {
    const std::optional<std::string> value = LookUp(section, key, path);
    if (!value || value->empty()) return def;
    return LeadingInt(*value);
}

std::string ProfileGetString(const char* section, const char* key, const char* def,
                             std::size_t bufferSize, const std::string& path) {
    std::string text = LookUp(section, key, path).value_or(def ? def : "");
    // The last byte of the caller's buffer is its terminating NUL.
    text.resize(std::min(text.size(), bufferSize == 0 ? 0 : bufferSize - 1));
    return text;
}

bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const std::string& path) {
    if (!section || !key || !value) {
        errno = EINVAL;
        return false;
    }
    return ProfileWriteStrings({{section, key, value}}, path);
}

bool ProfileWriteStrings(const std::vector<ProfileEntry>& edits, const std::string& path) {
    FileImage image;
    const bool loaded = LoadFileImage(path, image);
    const int loadError = errno;
    std::string content = std::move(image.bytes);
    // Indexes of the first edit refused and of the first one that changes the file.
    std::size_t firstRefused = edits.size(), firstMade = edits.size();
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const ProfileEntry& e = edits[i];
        if (loaded && AlreadySet(content, e.section, e.key, e.value)) continue;
        if (!IsWritableEntry(e.section, e.key, e.value)) {
            firstRefused = std::min(firstRefused, i);
            continue;
        }
        firstMade = std::min(firstMade, i);
        if (loaded) content = WithValue(content, e.section, e.key, e.value);
    }
    bool stored = true;
    if (firstMade < edits.size()) {
        stored = loaded && StoreFile(path, content, image);
        if (!loaded) errno = loadError;
    }
    // The first failure in the order of the edits: a refused one before the
    // first made one, else the read's or the commit's, else a refused one.
    if (firstRefused < firstMade || (stored && firstRefused < edits.size())) {
        errno = EINVAL;
        return false;
    }
    return stored;
}

std::vector<ProfileEntry> ProfileGetSection(const char* section, const std::string& path) {
    std::vector<ProfileEntry> entries;
    FileImage image;
    if (!section || !LoadFileImage(path, image)) return entries;
    const std::vector<ProfileLine> lines = SplitLines(image.bytes);
    const std::optional<Span> span = FindSection(lines, section);
    if (!span) return entries;
    const std::string sectionName(lines[span->header].name);
    for (std::size_t i = span->header + 1; i < span->end; ++i)
        if (lines[i].kind == LineKind::Key) entries.push_back({sectionName, std::string(lines[i].name), ValueOf(lines[i])});
    return entries;
}

bool ProfileHasNoWriteBits(const std::string& path) {
    const std::optional<std::string> file = FileBehindLinks(path);
    struct stat st {};
    if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::size_t> ProfileBareCrLine(const std::string& path) {
    FileImage image;
    if (!LoadFileImage(path, image)) return std::nullopt;
    std::size_t number = 1;
    for (const ProfileLine& line : SplitLines(image.bytes)) {
        // CutLine keeps a CR right before the LF out of the line's text.
        const std::size_t cr = line.text.find('\r');
        if (cr != std::string_view::npos && !Trim(line.text.substr(cr)).empty()) return number;
        ++number;
    }
    return std::nullopt;
}

bool ProfileIsReadOnly(const std::string& path) {
    const std::optional<std::string> file = FileBehindLinks(path);
    struct stat st {};
    if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The effective user's rights, the ones an open() for writing is judged by.
    return ::faccessat(AT_FDCWD, file->c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}
