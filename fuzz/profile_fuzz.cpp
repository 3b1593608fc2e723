// The settings file reader and writer on a file whose bytes come from the fuzzer.
//
// Input layout (FuzzedDataProvider): from the front, three strings each ended
// by a backslash and one more byte ("\\|"): the value to write, a section name
// and a key name; the rest is the file. The last byte picks the section and the
// one before it the key, from the odd names below or (past their end) the two
// names of the input.
//
// Every run: the entry and a second one (the input's own names, with the
// same value) are written as one batch, which must give the very bytes and
// outcome of one write per entry. Then a few entries are read, the one to be
// written also through a small buffer, with no default and as an integer;
// then it is written. A bad entry must be refused with the file untouched;
// a key that already reads as the value must leave the file as it was;
// otherwise the file gets at most one line changed and none lost, the value
// reads back as written when the file format can hold it, and no other entry
// reads differently.
#include "platform/Profile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A value never holds a line break, so this default tells "missing" apart.
constexpr char kMissing[] = "\n";
constexpr int kIntDefault = -77;

const char* const kSections[] = {
    "COM", "tcpip", "", " POS ", "\x83\x5c\x82\xa0", "a]b", "[x", ";c", "k=v", "\x81",
};
const char* const kKeys[] = {
    "PORT", "conect", "", " X ", "k=v", ";c", "#c", "[k", "\x95\x5c", "a b", "\x81",
};

[[noreturn]] void Fail(const char* what, std::string_view section, std::string_view key) {
    std::fprintf(stderr, "profile_fuzz: %s (section \"%.*s\", key \"%.*s\")\n", what,
                 static_cast<int>(section.size()), section.data(), static_cast<int>(key.size()), key.data());
    std::abort();
}

// ---- The file ------------------------------------------------------

// One file per process in a fresh folder under $TMPDIR (or /tmp), removed at exit.
struct ScratchFile {
    std::string dir;
    std::string path;

    ScratchFile() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillon-profile-fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("profile_fuzz: mkdtemp");
            std::exit(2);
        }
        dir = pattern;
        path = dir + "/Marlet1.ini";
    }
    ~ScratchFile() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

const std::string& FilePath() {
    static const ScratchFile file;
    return file.path;
}

void WriteBytes(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("profile_fuzz: writing the input file");
        std::exit(2);
    }
    ::close(fd);
}

std::string ReadBytes(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// ---- The file rules, as a reader of the file sees them ---------------

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool HasOuterBlank(std::string_view s) { return !s.empty() && (IsBlank(s.front()) || IsBlank(s.back())); }

bool SameName(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// atoi held to the range of int, by way of strtoll.
int ExpectedInt(const std::string& value) {
    const long long n = std::strtoll(value.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

// True when a written entry can read back at all: the names are found as
// written, the key line is not taken for a comment or a section header, and
// the value loses no blanks or quotes.
bool RoundTrips(std::string_view section, std::string_view key, std::string_view value) {
    if (HasOuterBlank(section) || HasOuterBlank(key) || HasOuterBlank(value)) return false;
    if (!key.empty() && (key.front() == ';' || key.front() == '#' || key.front() == '[')) return false;
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                        value.back() == value.front();
    return !quoted;
}

// What ProfileWriteString must refuse: entries that would not read back as one
// entry, or (a key that reads as a section header) would hide other entries.
bool Writable(std::string_view section, std::string_view key, std::string_view value) {
    const auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    const std::string_view keyText = Trim(key);
    return !breaks(section) && !breaks(key) && !breaks(value) && key.find('=') == std::string_view::npos &&
           section.find(']') == std::string_view::npos && (keyText.empty() || keyText.front() != '[');
}

// ---- Checks ---------------------------------------------------------

struct Lookup {
    std::string section;
    std::string key;
};

// The value of `l`, or kMissing.
std::string Read(const Lookup& l, std::size_t fileSize) {
    const std::string full = ProfileGetString(l.section.c_str(), l.key.c_str(), kMissing, fileSize + 2, FilePath());
    if (full == kMissing) return full;
    if (full.find('\n') != std::string::npos) Fail("value holds a line break", l.section, l.key);
    if (full.size() > fileSize) Fail("value longer than the file", l.section, l.key);
    return full;
}

// Reads `l` (whose full value is `full`) through a buffer of `bufferSize`
// bytes, with no default, and as an integer.
void ReadOtherWays(const Lookup& l, const std::string& full, std::size_t bufferSize) {
    const std::string& path = FilePath();
    const char* s = l.section.c_str();
    const char* k = l.key.c_str();
    const bool missing = full == kMissing;
    if (ProfileGetString(s, k, kMissing, bufferSize, path) != full.substr(0, bufferSize == 0 ? 0 : bufferSize - 1))
        Fail("value cut at the buffer size differs", s, k);
    if (ProfileGetString(s, k, nullptr, full.size() + 2, path) != (missing ? "" : full))
        Fail("null default is not the empty string", s, k);
    const int expected = (missing || full.empty()) ? kIntDefault : ExpectedInt(full);
    if (ProfileGetInt(s, k, kIntDefault, path) != expected) Fail("integer differs from atoi", s, k);
}

// The new file is the old one with one run of bytes replaced, and that run
// spans no line end: every line survives, at most one of them edited.
void CheckOneEdit(const std::string& before, const std::string& after, const Lookup& l) {
    std::size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    const std::string_view removed = std::string_view(before).substr(prefix, before.size() - prefix - suffix);
    if (removed.find('\n') != std::string_view::npos) Fail("a line of the file was lost", l.section, l.key);
}

std::string UpToNul(std::string s) { return s.substr(0, s.find('\0')); }

// A write's outcome: 0 when it succeeded, else its errno.
int Outcome(bool written) { return written ? 0 : errno; }

// Writes `first` and then `second` into a file of `content` one call each,
// and again as one batch: both must leave the same bytes, and the batch must
// fail exactly when a single write did, with the errno of the first failure.
void CheckBatch(const std::string& content, const ProfileEntry& first, const ProfileEntry& second) {
    const std::string& path = FilePath();
    WriteBytes(path, content);
    const int firstOutcome = Outcome(ProfileWriteString(first.section.c_str(), first.key.c_str(), first.value.c_str(), path));
    const int secondOutcome = Outcome(ProfileWriteString(second.section.c_str(), second.key.c_str(), second.value.c_str(), path));
    const std::string oneByOne = ReadBytes(path);
    WriteBytes(path, content);
    errno = 0;
    const int batchOutcome = Outcome(ProfileWriteStrings({first, second}, path));
    if (ReadBytes(path) != oneByOne) Fail("a batch wrote other bytes than one write per entry", first.section, first.key);
    if (batchOutcome != (firstOutcome ? firstOutcome : secondOutcome))
        Fail("a batch reported another outcome than one write per entry", first.section, first.key);
}

// The first key of each of the first `limit` sections that have one, found by
// a plain line-by-line look at the file, so that a write that disturbs other
// sections of this very file is seen.
std::vector<Lookup> EntriesOf(std::string_view content, std::size_t limit) {
    std::vector<Lookup> found;
    std::string_view section;
    bool sectionTaken = true;  // no key before the first section header
    // A byte-order mark at the start belongs to no line.
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    while (!content.empty() && found.size() < limit) {
        const std::size_t nl = content.find('\n');
        const std::string_view line = Trim(content.substr(0, nl));
        content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        const std::size_t close = line.find(']');
        if (line.front() == '[' && close != std::string_view::npos) {
            section = Trim(line.substr(1, close - 1));
            sectionTaken = false;
        } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos && !sectionTaken) {
            found.push_back({UpToNul(std::string(section)), UpToNul(std::string(Trim(line.substr(0, eq))))});
            sectionTaken = true;
        }
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t sectionPick = in.ConsumeIntegral<std::uint8_t>();
    const std::size_t keyPick = in.ConsumeIntegral<std::uint8_t>();
    const std::string value = UpToNul(in.ConsumeRandomLengthString(64));
    const std::string ownSection = UpToNul(in.ConsumeRandomLengthString(16));
    const std::string ownKey = UpToNul(in.ConsumeRandomLengthString(16));
    const std::string content = in.ConsumeRemainingBytesAsString();

    const std::size_t sectionAt = sectionPick % (std::size(kSections) + 1);
    const std::size_t keyAt = keyPick % (std::size(kKeys) + 1);
    const Lookup target{sectionAt < std::size(kSections) ? kSections[sectionAt] : ownSection,
                        keyAt < std::size(kKeys) ? kKeys[keyAt] : ownKey};

    CheckBatch(content, {target.section, target.key, value}, {ownSection, ownKey, value});

    const std::string& path = FilePath();
    WriteBytes(path, content);

    // Every file read costs a fresh 128 KiB buffer under AddressSanitizer, so
    // the lookups are few: some odd names, entries of the file, and the
    // target last, read every way.
    std::vector<Lookup> lookups = {{" POS ", " X "}, {ownSection, ownKey}};
    for (Lookup& l : EntriesOf(content, 3)) lookups.push_back(std::move(l));
    lookups.push_back(target);
    std::vector<std::string> seen;
    for (const Lookup& l : lookups) seen.push_back(Read(l, content.size()));
    ReadOtherWays(target, seen.back(), (sectionPick ^ keyPick) % 8);

    errno = 0;
    const bool written = ProfileWriteString(target.section.c_str(), target.key.c_str(), value.c_str(), path);
    const std::string after = ReadBytes(path);
    // A key that already reads as the value keeps its line, whatever the value holds.
    if (seen.back() == value) {
        if (!written || after != content) Fail("a key already set to the value was written again", target.section, target.key);
        return 0;
    }
    if (!Writable(target.section, target.key, value)) {
        if (written || errno != EINVAL) Fail("a bad entry was not refused with EINVAL", target.section, target.key);
        if (after != content) Fail("a refused entry changed the file", target.section, target.key);
        return 0;
    }
    if (!written) Fail("writing failed", target.section, target.key);
    CheckOneEdit(content, after, target);

    const bool roundTrips = RoundTrips(target.section, target.key, value);
    if (roundTrips &&
        ProfileGetString(target.section.c_str(), target.key.c_str(), kMissing, value.size() + 1, path) != value)
        Fail("the written value does not read back", target.section, target.key);

    for (std::size_t i = 0; i < lookups.size(); ++i) {
        const Lookup& l = lookups[i];
        // The file's names are read trimmed: " X" writes the entry X.
        if (SameName(Trim(l.section), Trim(target.section)) && SameName(Trim(l.key), Trim(target.key))) continue;
        const std::string now = ProfileGetString(l.section.c_str(), l.key.c_str(), kMissing, after.size() + 2, path);
        if (now != seen[i]) Fail("writing one key changed another", l.section, l.key);
    }
    return 0;
}
